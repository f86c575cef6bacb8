#!/usr/bin/env python3
"""The origin of bench/upload.sh: an HTTP/1.1 server that reads every byte of each request
body and drops it, then answers "200 OK" with an empty body and "X-Body-Bytes: N" (the body
bytes it read, framing not counted). A body of known length (Content-Length) and a chunked one
(trailers included) are both read to their end; "Expect: 100-continue" gets its 100 at once.
Keep-alive, one thread per connection.

usage: uploadSink.py PORT       (listens on 127.0.0.1:PORT until killed)
"""

import socket
import sys
import threading

SCRATCH = 1 << 20  # one recv_into of body bytes at most this many


def serve(conn):
    scratch = bytearray(SCRATCH)
    view = memoryview(scratch)
    buf = bytearray()  # bytes received and not yet parsed

    def fill():
        n = conn.recv_into(view, SCRATCH)
        if n == 0:
            raise EOFError
        buf.extend(view[:n])

    def line():
        while True:
            i = buf.find(b"\r\n")
            if i >= 0:
                out = bytes(buf[:i])
                del buf[: i + 2]
                return out
            fill()

    def skip(n):
        # Drops n bytes: first what is buffered, then straight from the socket, never more
        # than asked for (the next chunk's size line stays unread).
        take = min(n, len(buf))
        del buf[:take]
        n -= take
        while n > 0:
            k = conn.recv_into(view, min(n, SCRATCH))
            if k == 0:
                raise EOFError
            n -= k

    try:
        while True:
            request_line = line()
            if not request_line:
                continue
            length, chunked, expect = 0, False, False
            while True:
                h = line()
                if not h:
                    break
                name, _, value = h.partition(b":")
                name, value = name.strip().lower(), value.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"transfer-encoding":
                    chunked = value == b"chunked"
                elif name == b"expect":
                    expect = value == b"100-continue"
            if expect:
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            total = 0
            if chunked:
                while True:
                    size = int(line().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while line():  # trailer fields, up to the empty line
                            pass
                        break
                    skip(size + 2)
                    total += size
            else:
                skip(length)
                total = length
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Body-Bytes: %d\r\n\r\n" % total)
    except (EOFError, ConnectionError, ValueError):
        pass
    finally:
        conn.close()


def main():
    port = int(sys.argv[1])
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(128)
    while True:
        conn, _ = ls.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
