// Fixed-size byte buffers kept for reuse. A synthesis writes megabytes of fresh audio; taken
// from malloc each time, those pages are faulted in anew and handed back to the kernel after
// every reply, which costs more CPU than decoding them. A pool holds its kept buffers in one
// allocation (the slab), made at its first use; their pages are faulted in once, when first
// used, and stay resident, so the slab's size bounds what the pool holds while idle. Buffers
// taken while the slab's are all out are allocated and freed one by one, as before, away from
// the slab so that they never pin it or it them. Under AddressSanitizer every buffer is an
// allocation of its own, up to the same number kept, so that an overrun is still caught.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrova::backend {

class BufferPool;

// One buffer of its pool's size, given back when destroyed. Its bytes are not cleared
// between uses. Empty after a move.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  ~PooledBuffer();

  char* data() const { return data_; }
  std::size_t capacity() const;
  explicit operator bool() const { return data_ != nullptr; }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, char* data) : pool_(pool), data_(data) {}

  BufferPool* pool_ = nullptr;
  char* data_ = nullptr;
};

class BufferPool {
 public:
  BufferPool(std::size_t bufferBytes, std::size_t keptBuffers);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Every buffer taken from the pool must be gone by then.
  ~BufferPool();

  PooledBuffer take();
  std::size_t bufferBytes() const { return bufferBytes_; }
  // The kept buffers not taken now.
  std::size_t kept() const;

 private:
  friend class PooledBuffer;
  void giveBack(char* data);
  bool inSlab(const char* data) const;

  const std::size_t bufferBytes_;
  const std::size_t keptBuffers_;
  mutable std::mutex mutex_;
  std::unique_ptr<char[]> slab_;
  std::vector<char*> free_;  // kept buffers not taken; the last one goes out first
};

}  // namespace kestrova::backend
