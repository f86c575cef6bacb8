#!/usr/bin/env python3
"""A server-sent events source for the end-to-end tests, on loopback only.

  sseServer.py PORT ACKDIR

GET /events         a chunked event stream of three events
GET /events-length  the same events with a Content-Length

Each event after the first is sent only once the file ACKDIR/ack-<n> exists, where n is the
number of the event before it: the test creates that file when its client has shown event n,
so a proxy that holds events back makes the stream stall. Prints "listening" when ready.
"""
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EVENTS = 3
ACK_WAIT = 10.0


def event(n):
    return f"id: {n}\ndata: event {n}\n\n".encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def wait_for_ack(self, n):
        path = os.path.join(self.server.ack_dir, f"ack-{n}")
        end = time.monotonic() + ACK_WAIT
        while not os.path.exists(path):
            if time.monotonic() > end:
                return False
            time.sleep(0.01)
        return True

    def do_GET(self):
        chunked = self.path == "/events"
        if not chunked and self.path != "/events-length":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-cache")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(sum(len(event(n)) for n in range(1, EVENTS + 1))))
        self.end_headers()
        self.wfile.flush()
        for n in range(1, EVENTS + 1):
            if n > 1 and not self.wait_for_ack(n - 1):
                break  # the client never saw the last one: stop short, the test fails
            data = event(n)
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)
            self.wfile.flush()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        self.close_connection = True


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.ack_dir = sys.argv[2]
    server.daemon_threads = True
    print("listening", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
