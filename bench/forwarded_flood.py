#!/usr/bin/env python3
"""Sends a bounded flood of speech requests to a server on loopback, each with an X-Forwarded-For
address of its own, to see what many distinct client addresses cost the rate limiter.

The server must trust 127.0.0.1 as a proxy (TRUSTED_PROXIES=127.0.0.1) and have its backend
settings present, so that every request passes the configuration check and reaches the limit.
Requests are pipelined in batches over a few keep-alive connections, one process each. The run
stops after --count requests or --seconds, whichever comes first.

Usage: bench/forwarded_flood.py --port 8080 [--count 400000] [--connections 8] [--batch 64]
                                [--seconds 120] [--family 6]
"""

import argparse
import collections
import multiprocessing
import socket
import sys
import time

BODY = b'{"model":"tts-1","input":"hi","voice":"alloy"}'


def address(family, worker, i):
    if family == 4:
        n = (worker << 20) | i
        return "10.%d.%d.%d" % ((n >> 16) & 255, (n >> 8) & 255, n & 255)
    # No group is zero except the compressed run, so the text is the address's canonical form.
    return "2001:db8:%x:%x::%x" % (worker + 1, (i >> 16) + 1, (i & 0xFFFF) + 1)


def request(forwarded):
    return (
        b"POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"X-Forwarded-For: " + forwarded.encode() + b"\r\nContent-Length: " + str(len(BODY)).encode()
        + b"\r\n\r\n" + BODY
    )


def read_replies(sock, buffer, wanted, statuses):
    """Reads `wanted` complete replies; returns the bytes left over."""
    while wanted > 0:
        end = buffer.find(b"\r\n\r\n")
        if end >= 0:
            head = buffer[:end].decode("latin-1").split("\r\n")
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(buffer) >= end + 4 + length:
                statuses[head[0].split(" ")[1]] += 1
                buffer = buffer[end + 4 + length:]
                wanted -= 1
                continue
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("server closed the connection")
        buffer += chunk
    return buffer


def worker(args, index, count, results):
    statuses = collections.Counter()
    deadline = time.monotonic() + args.seconds
    with socket.create_connection(("127.0.0.1", args.port), timeout=10) as sock:
        buffer = b""
        sent = 0
        while sent < count and time.monotonic() < deadline:
            n = min(args.batch, count - sent)
            sock.sendall(b"".join(request(address(args.family, index, sent + k)) for k in range(n)))
            buffer = read_replies(sock, buffer, n, statuses)
            sent += n
    results.put(dict(statuses))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=400_000)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--family", type=int, choices=(4, 6), default=6)
    args = parser.parse_args()
    if args.count > args.connections << 20:
        sys.exit("at most 2^20 addresses per connection")

    results = multiprocessing.Queue()
    started = time.monotonic()
    share = [args.count // args.connections + (k < args.count % args.connections)
             for k in range(args.connections)]
    procs = [multiprocessing.Process(target=worker, args=(args, k, share[k], results))
             for k in range(args.connections)]
    for p in procs:
        p.start()
    total = collections.Counter()
    for _ in procs:
        total.update(results.get(timeout=args.seconds + 30))
    for p in procs:
        p.join()
    elapsed = time.monotonic() - started
    print("%d replies in %.1f s: %s" % (sum(total.values()), elapsed, dict(sorted(total.items()))))


if __name__ == "__main__":
    main()
