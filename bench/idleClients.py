#!/usr/bin/env python3
"""Opens N keep-alive client connections to a proxy, sends one request on each, reads the
whole answer and leaves the connection open and idle; then reports the proxy's memory before
and after and per idle connection, checks that the connections are still open, and closes them.

usage: idleClients.py PORT PID [N] [PATH]
"""
import os
import resource
import selectors
import socket
import sys
import time

BATCH = int(os.environ.get("IDLE_BATCH", "500"))         # connections in flight at once while opening
OPEN_LIMIT_S = 20.0  # the proxy closes a connection idle for 30 s: open them all well before


def family(pid):
    """The process and its direct children (nginx keeps its connections in workers)."""
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def status(pid):
    """Sums over the process and its children: RSS, peak RSS, threads, open descriptors."""
    out = {"VmRSS": 0, "Threads": 0, "VmHWM": 0, "fds": 0}
    for p in family(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    k, _, v = line.partition(":")
                    if k in out:
                        out[k] += int(v.split()[0])
            out["fds"] += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return out


def answer_complete(buf):
    """True once buf holds a whole answer framed by Content-Length (what the bench serves)."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(buf) >= end + 4 + length


def open_batch(port, path, count, deadline):
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           "User-Agent: quorvia-idle-bench\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    pending = {}
    failed = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            failed.append(os.strerror(err))
            s.close()
            continue
        pending[s] = [b"", False]
        sel.register(s, selectors.EVENT_WRITE)
    done = []
    while pending and time.monotonic() < deadline:
        for key, ev in sel.select(timeout=1.0):
            s = key.fileobj
            st = pending[s]
            if not st[1]:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    failed.append(os.strerror(err))
                    sel.unregister(s); s.close(); del pending[s]
                    continue
                s.send(req)
                st[1] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(65536)
            except OSError as e:
                failed.append(str(e))
                sel.unregister(s); s.close(); del pending[s]
                continue
            if not chunk:
                failed.append("closed before the answer was complete")
                sel.unregister(s); s.close(); del pending[s]
                continue
            st[0] += chunk
            if answer_complete(st[0]):
                if not st[0].startswith(b"HTTP/1.1 200"):
                    failed.append("answer " + st[0].split(b"\r\n", 1)[0].decode(errors="replace"))
                sel.unregister(s)
                del pending[s]
                done.append(s)
    for s in pending:
        failed.append("no complete answer in time")
        sel.unregister(s)
        s.close()
    sel.close()
    return done, failed


def still_open(socks):
    alive = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                continue  # the proxy closed it
            alive += 1  # unexpected bytes, but open
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    path = sys.argv[4] if len(sys.argv) > 4 else "/small.txt"

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, n + 1000) if hard != resource.RLIM_INFINITY else n + 1000
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < n + 100:
        print(f"descriptor hard limit {hard} is too small for {n} connections", file=sys.stderr)
        return 2

    before = status(pid)
    t0 = time.monotonic()
    deadline = t0 + OPEN_LIMIT_S
    socks, failed = [], []
    while len(socks) + len(failed) < n and time.monotonic() < deadline:
        d, f = open_batch(port, path, min(BATCH, n - len(socks) - len(failed)), deadline)
        socks += d
        failed += f
    opened_s = time.monotonic() - t0
    time.sleep(2.0)  # let the proxy finish releasing per-request state
    after = status(pid)
    alive = still_open(socks)
    # A diagnostic pause with the connections still open (attach a profiler meanwhile).
    time.sleep(float(os.environ.get("IDLE_HOLD_S", "0")))

    for s in socks:
        s.close()
    time.sleep(2.0)
    closed = status(pid)

    kib = (after["VmRSS"] - before["VmRSS"]) / max(1, alive)
    print(f"connections asked {n}, answered {len(socks)}, failed {len(failed)}, "
          f"still open at measurement {alive}, opened in {opened_s:.1f} s")
    if failed:
        counts = {}
        for f in failed:
            counts[f] = counts.get(f, 0) + 1
        for f, c in sorted(counts.items(), key=lambda x: -x[1])[:5]:
            print(f"  failure: {c} x {f}")
    print(f"RSS before {before['VmRSS']} KiB, with idle connections {after['VmRSS']} KiB, "
          f"after closing {closed['VmRSS']} KiB (peak {after['VmHWM']} KiB)")
    print(f"threads before {before['Threads']}, with idle connections {after['Threads']}; "
          f"descriptors {before['fds']} -> {after['fds']} -> {closed['fds']}")
    print(f"RESULT idle={alive} rss_before_kib={before['VmRSS']} rss_idle_kib={after['VmRSS']} "
          f"rss_closed_kib={closed['VmRSS']} kib_per_conn={kib:.2f} threads={after['Threads']} "
          f"failed={len(failed)}")
    return 0 if alive == n else 1


if __name__ == "__main__":
    sys.exit(main())
