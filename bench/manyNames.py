#!/usr/bin/env python3
"""CPU time that quorvia-proxy spends on one head of very many distinct field names.

Request side: the client sends one request whose head holds N distinct four-letter names
(`aaaa:`, `aaab:`, ..., one per line, just under the 1 MiB head limit for the default N);
the origin answers a plain 200. Answer side: a plain request, and the origin answers with a
head of N distinct names. The figure is the proxy's user plus system CPU time (from
/proc/PID/stat) over the exchange, the median of ROUNDS runs, each after a warm-up request.

    python3 bench/manyNames.py [--bin build/quorvia-proxy] [--names 175423] [--rounds 5]

Everything runs on loopback; the proxy is pinned to one core (--cpu) when taskset exists.
"""
import argparse
import itertools
import os
import shutil
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def names(n):
    letters = string.ascii_lowercase
    out = []
    for t in itertools.product(letters, repeat=4):
        if len(out) == n:
            break
        name = "".join(t)
        if name != "host":  # a second Host field would be refused, not forwarded
            out.append(name)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def read_head(conn):
    buf = b""
    while b"\r\n\r\n" not in buf and b"\n\n" not in buf:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return buf
        buf += chunk
    return buf


class Origin(threading.Thread):
    """Answers every request on its connection: 200 with a small body or with the big head."""

    def __init__(self, big_head):
        super().__init__(daemon=True)
        self.big_head = big_head
        self.big = False
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            while True:
                head = read_head(conn)
                if not head:
                    return
                extra = self.big_head if self.big else b""
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + extra + b"\r\nok")


def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(request)
        got = b""
        while True:
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            got += chunk
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/quorvia-proxy")
    ap.add_argument("--names", type=int, default=175423)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", default="8")
    args = ap.parse_args()

    ns = names(args.names)
    # LF-only lines, empty values: the most names that fit in the 1 MiB request head budget.
    # The client closes each connection only after the answer: a client that goes away early
    # cancels its request.
    req_fields = "".join(f"{n}:\n" for n in ns).encode()
    plain = b"GET /plain HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    big_req = b"GET /many HTTP/1.1\nHost: bench\nConnection: close\n" + req_fields + b"\n"
    big_answer_fields = "".join(f"{n}: v\r\n" for n in ns).encode()

    origin = Origin(big_answer_fields)
    origin.start()
    tmp = tempfile.mkdtemp(prefix="quorvia-bench-names.")
    proc = None
    try:
        os.makedirs(f"{tmp}/config")
        port = free_port()
        with open(f"{tmp}/config/application.properties", "w") as f:
            f.write(f"proxyPort={port}\nserverUrl=http://127.0.0.1:{origin.port}\n")
        cmd = [os.path.abspath(args.bin)]
        if shutil.which("taskset") and args.cpu:
            cmd = ["taskset", "-c", args.cpu] + cmd
        proc = subprocess.Popen(cmd, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)

        def measure(request, big_answer):
            origin.big = big_answer
            exchange(port, plain if big_answer else request)  # warm-up, pool filled
            spent = []
            for _ in range(args.rounds):
                before = cpu_seconds(proc.pid)
                status = exchange(port, request)
                spent.append(cpu_seconds(proc.pid) - before)
            return statistics.median(spent), status

        req_cpu, req_status = measure(big_req, False)
        ans_cpu, ans_status = measure(plain, True)
        print(f"names: {args.names}, request head {len(big_req)} bytes, answer head "
              f"{len(big_answer_fields)} bytes, median of {args.rounds}")
        print(f"request side: {req_cpu * 1000:.0f} ms CPU ({req_status})")
        print(f"answer side:  {ans_cpu * 1000:.0f} ms CPU ({ans_status})")
    finally:
        if proc:
            proc.terminate()
            proc.wait(timeout=10)
        if os.environ.get("KEEP_TMP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
