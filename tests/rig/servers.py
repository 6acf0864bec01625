#!/usr/bin/env python3
"""Test servers for the world namespace of the test network.

    servers.py [--ready FILE]

TCP, on every address of the namespace, IPv4 and IPv6:
  443, 80   answer with the peer's address and a line feed, then close
Writes FILE (when given) once every listener is up.
"""
import asyncio
import socket
import sys


async def whoami(reader, writer):
    peer = writer.get_extra_info("peername")
    writer.write((peer[0] + "\n").encode())
    try:
        await writer.drain()
    finally:
        writer.close()


def listener(family, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::", port))
    else:
        s.bind(("0.0.0.0", port))
    s.listen(1024)
    s.setblocking(False)
    return s


async def main():
    ready = None
    if "--ready" in sys.argv:
        ready = sys.argv[sys.argv.index("--ready") + 1]
    servers = []
    for port in (443, 80):
        for family in (socket.AF_INET, socket.AF_INET6):
            servers.append(await asyncio.start_server(whoami, sock=listener(family, port)))
    if ready:
        with open(ready, "w") as f:
            f.write("ready\n")
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main())
