// Resource figures of a running process, read from /proc, for tests that watch what the
// server holds while it is loaded or faulted. Each read is one look; nullopt when the process
// or its file has gone.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kestrova::testing {

// VmRSS of /proc/PID/status, in KiB.
std::optional<long> resident_kib(pid_t pid);
// Entries of /proc/PID/fd: the descriptors the process holds open.
std::optional<int> open_descriptors(pid_t pid);
// User plus system CPU time of /proc/PID/stat, in seconds.
std::optional<double> cpu_seconds(pid_t pid);

}  // namespace kestrova::testing
