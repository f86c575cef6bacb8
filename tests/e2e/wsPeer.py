#!/usr/bin/env python3
"""A WebSocket peer for the end-to-end tests, on loopback only.

  wsPeer.py server PORT   echo server: greets each client with one text and one binary
                          frame, then sends every frame back as it came (text as text,
                          binary as binary); prints "listening" when ready.
  wsPeer.py client URL    connects, checks the greeting, sends text and binary frames and
                          checks their echoes; prints one line per check and exits 0 when
                          all passed.
"""
import asyncio
import sys

import websockets

GREETING_TEXT = "hello from upstream"
GREETING_BINARY = bytes([0, 1, 2, 253, 254, 255])


async def serve(port):
    async def echo(ws, path=None):
        await ws.send(GREETING_TEXT)
        await ws.send(GREETING_BINARY)
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", port):
        print("listening", flush=True)
        await asyncio.sleep(120)  # the test stops it long before


async def client(url):
    failures = 0

    def check(name, ok):
        nonlocal failures
        print(("ok " if ok else "FAILED ") + name, flush=True)
        failures += 0 if ok else 1

    async with websockets.connect(url, open_timeout=10, close_timeout=5) as ws:
        got = await asyncio.wait_for(ws.recv(), 10)
        check("greeting text", isinstance(got, str) and got == GREETING_TEXT)
        got = await asyncio.wait_for(ws.recv(), 10)
        check("greeting binary", isinstance(got, bytes) and got == GREETING_BINARY)
        for name, message in [
            ("text echo", "ping \u00e9\u4e2d"),
            ("binary echo", bytes(range(256)) * 4),
            ("large binary echo", bytes((i * 7) % 256 for i in range(200000))),
            ("large text echo", "x" * 70000),
        ]:
            await ws.send(message)
            got = await asyncio.wait_for(ws.recv(), 10)
            check(name, type(got) is type(message) and got == message)
    return failures


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("server", "client"):
        print(__doc__, file=sys.stderr)
        return 2
    if sys.argv[1] == "server":
        asyncio.run(serve(int(sys.argv[2])))
        return 0
    return 1 if asyncio.run(client(sys.argv[2])) else 0


if __name__ == "__main__":
    sys.exit(main())
