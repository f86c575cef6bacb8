#!/usr/bin/env python3
"""An origin that misbehaves by path, for the stress tests.

/small      the file given on the command line, kept alive; one connection in five is
            closed right after its answer (an origin closing idle connections under load)
/reset      a head announcing 1 MiB, a few bytes of body, then a reset
/stall      nothing at all; the connection is dropped after 20 s
/garbage    bytes that are no HTTP answer, then a close
Usage: faultyOrigin.py PORT SMALL_FILE
"""
import asyncio
import os
import random
import socket
import struct
import sys

PORT = int(sys.argv[1])
SMALL = open(sys.argv[2], "rb").read()
rng = random.Random(7)


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            path = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b"/"
            if path == b"/small":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                             % len(SMALL) + SMALL)
                await writer.drain()
                if rng.random() < 0.2:
                    break
                continue
            if path == b"/reset":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + b"r" * 3000)
                await writer.drain()
                reset(writer)
                return
            if path == b"/stall":
                await asyncio.sleep(20)
                break
            writer.write(os.urandom(64) + b"\r\n\r\n")
            await writer.drain()
            break
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    try:
        writer.close()
    except Exception:
        pass


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", PORT, backlog=1024)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
