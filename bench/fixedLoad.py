#!/usr/bin/env python3
"""Sends exactly N keep-alive GET requests over C connections to 127.0.0.1:PORT and reads
every answer whole: a load with a known request count, for the per-request counts of
allocs.sh and syscalls.sh (wrk runs for a time and leaves requests in flight when it stops).

Each connection sends its next request once the previous answer is complete, until N have
been sent in all. Answers must be "HTTP/1.1 200" framed by Content-Length (what the bench's
upstream serves). Prints one line:
RESULT requests=N answered=A errors=E seconds=S

usage: fixedLoad.py PORT N C [PATH]
"""
import selectors
import socket
import sys
import time


def main():
    port, total, conns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/small.txt"
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           "User-Agent: quorvia-fixed-load\r\n\r\n").encode()
    conns = max(1, min(conns, total))
    sel = selectors.DefaultSelector()
    state = {}
    sent = answered = errors = 0
    t0 = time.monotonic()

    def send(s):
        nonlocal sent
        s.sendall(req)
        sent += 1
        state[s] = [bytearray(), -1, 0]   # buffer, body start, body length

    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sel.register(s, selectors.EVENT_READ)
        send(s)

    deadline = t0 + 300
    while state and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=5.0):
            s = key.fileobj
            st = state[s]
            try:
                chunk = s.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                errors += 1
                sel.unregister(s)
                s.close()
                del state[s]
                continue
            buf = st[0]
            buf += chunk
            if st[1] < 0:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    continue
                st[1] = end + 4
                for line in bytes(buf[:end]).split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        st[2] = int(value.strip())
                if not buf.startswith(b"HTTP/1.1 200"):
                    errors += 1
            if len(buf) < st[1] + st[2]:
                continue
            answered += 1
            if sent < total:
                send(s)
            else:
                sel.unregister(s)
                s.close()
                del state[s]
    errors += len(state)
    secs = time.monotonic() - t0
    print(f"RESULT requests={sent} answered={answered} errors={errors} seconds={secs:.3f}")
    return 0 if errors == 0 and answered == total else 1


if __name__ == "__main__":
    sys.exit(main())
