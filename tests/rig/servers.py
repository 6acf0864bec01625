#!/usr/bin/env python3
"""Test servers for the world namespace of the test network.

    servers.py [--ready FILE] [--reports DIR] [--tls CERT KEY]

TCP, on every address of the namespace, IPv4 and IPv6:
  443, 80   answer with the peer's address and a line feed, then close
  5001      source: read a line "<count> <seed>", send <count> bytes of the
            stream random.Random(seed).randbytes(), then close
  5002      sink: read to the end, answer with the SHA-256 (hex) of what came
            and a line feed, then close
  5003      half-close: send "bye\\n" and shut the sending side; then read a
            line "<token>" and the rest to the end, and write
            "<count> <sha256>" to REPORTS/<token> ("reset after <count>"
            when the connection is reset instead)
  5004      observer: read a line "<token>", then read until the end or an
            error; write "eof" or "reset" to REPORTS/<token>
  5005      resetter: send 1000 bytes, then reset the connection
  5006      echo
  5007      trickle: read a line "<count> <interval_ms>", then send the bytes
            i % 251 for i below count one at a time (TCP_NODELAY), interval_ms
            apart, then close
  5008      upload resetter: read nothing (with a small receive buffer, so
            that an upload soon fills it), reset the connection after 100 ms
  8080      HTTP: read a request head, answer 200 with the peer's address
            and a line feed as the body, then close; for "GET /echo",
            answer a 200 head and then echo the stream until its end
  8443      the same over TLS with CERT and KEY (only with --tls)
UDP, on each service address (so that answers leave from the address that
was asked):
  53, 123   answer every datagram with the same bytes; a datagram that
            starts with "slow" is answered after 300 ms, "slower" after 1 s
Writes FILE (when given) once every listener is up.
"""
import asyncio
import hashlib
import os
import random
import socket
import ssl
import struct
import sys

REPORTS = "/tmp"


def report(token, text):
    token = "".join(c for c in token if c.isalnum() or c in "-_")
    with open(os.path.join(REPORTS, token), "w") as f:
        f.write(text)


async def whoami(reader, writer):
    peer = writer.get_extra_info("peername")
    writer.write((peer[0] + "\n").encode())
    try:
        await writer.drain()
    finally:
        writer.close()


async def source(reader, writer):
    line = await reader.readline()
    count, seed = (int(x) for x in line.split())
    rng = random.Random(seed)
    left = count
    while left > 0:
        n = min(left, 1 << 16)
        writer.write(rng.randbytes(n))
        await writer.drain()
        left -= n
    writer.close()


async def sink(reader, writer):
    h = hashlib.sha256()
    while True:
        data = await reader.read(1 << 16)
        if not data:
            break
        h.update(data)
    writer.write((h.hexdigest() + "\n").encode())
    await writer.drain()
    writer.close()


async def half_close(reader, writer):
    writer.write(b"bye\n")
    await writer.drain()
    writer.write_eof()
    token = (await reader.readline()).decode().strip()
    h = hashlib.sha256()
    count = 0
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            h.update(data)
            count += len(data)
    except ConnectionResetError:
        report(token, f"reset after {count}")
        writer.close()
        return
    report(token, f"{count} {h.hexdigest()}")
    writer.close()


async def observer(reader, writer):
    token = (await reader.readline()).decode().strip()
    outcome = "eof"
    try:
        while await reader.read(1 << 16):
            pass
    except (ConnectionResetError, BrokenPipeError):
        outcome = "reset"
    report(token, outcome)
    writer.close()


async def resetter(reader, writer):
    writer.write(b"x" * 1000)
    await writer.drain()
    await asyncio.sleep(0.2)
    abort_with_reset(writer)


def abort_with_reset(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def upload_resetter(reader, writer):
    # The stream would read ahead into its own buffer; the bytes are to stay
    # in the socket, so that the sender finds it full.
    writer.transport.pause_reading()
    await asyncio.sleep(0.1)
    abort_with_reset(writer)


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def trickle(reader, writer):
    count, interval = (float(x) for x in (await reader.readline()).split())
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for i in range(int(count)):
            writer.write(bytes([i % 251]))
            await writer.drain()
            await asyncio.sleep(interval / 1000)
    except ConnectionError:
        pass
    writer.close()


async def http(reader, writer):
    peer = writer.get_extra_info("peername")
    try:
        request = await reader.readline()
        line = request
        while line not in (b"\r\n", b"\n", b""):
            line = await reader.readline()
        if request.startswith(b"GET /echo "):
            writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            await echo(reader, writer)
            return
        body = (peer[0] + "\n").encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n%s" % (len(body), body))
        await writer.drain()
    except (ConnectionError, ssl.SSLError, asyncio.LimitOverrunError, ValueError):
        pass
    finally:
        writer.close()


class Answer(asyncio.DatagramProtocol):
    def __init__(self, sock):
        self.sock = sock

    def connection_made(self, transport):
        self.transport = transport

    def send(self, data, addr):
        if data:
            self.transport.sendto(data, addr)
        else:
            # asyncio drops empty datagrams; the socket sends them.
            self.sock.sendto(data, addr)

    def datagram_received(self, data, addr):
        if data.startswith(b"slower"):
            asyncio.get_running_loop().call_later(1.0, self.send, data, addr)
        elif data.startswith(b"slow"):
            asyncio.get_running_loop().call_later(0.3, self.send, data, addr)
        else:
            self.send(data, addr)


UDP_ADDRESSES = ["203.0.113.10", "1.1.1.1", "8.8.8.8", "2001:db8:f00::10", "2606:4700:4700::1111",
                 "2001:4860:4860::8888"]


def listener(family, port, kind=socket.SOCK_STREAM, address=None, receive_buffer=None):
    s = socket.socket(family, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer:
        # Set before listening, so that accepted connections start with it.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address or "::", port))
    else:
        s.bind((address or "0.0.0.0", port))
    if kind == socket.SOCK_STREAM:
        s.listen(4096)
    s.setblocking(False)
    return s


async def main():
    global REPORTS
    args = sys.argv[1:]
    ready = args[args.index("--ready") + 1] if "--ready" in args else None
    if "--reports" in args:
        REPORTS = args[args.index("--reports") + 1]
    tls = None
    if "--tls" in args:
        at = args.index("--tls")
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args[at + 1], args[at + 2])
    services = {443: whoami, 80: whoami, 5001: source, 5002: sink, 5003: half_close, 5004: observer,
                5005: resetter, 5006: echo, 5007: trickle, 8080: http}
    servers = []
    loop = asyncio.get_running_loop()
    for family in (socket.AF_INET, socket.AF_INET6):
        for port, handler in services.items():
            servers.append(await asyncio.start_server(handler, sock=listener(family, port), limit=1 << 20))
        servers.append(await asyncio.start_server(upload_resetter, sock=listener(family, 5008, receive_buffer=4096)))
        if tls:
            servers.append(await asyncio.start_server(http, sock=listener(family, 8443), ssl=tls, limit=1 << 20))
    for address in UDP_ADDRESSES:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        for port in (53, 123):
            sock = listener(family, port, socket.SOCK_DGRAM, address)
            await loop.create_datagram_endpoint(lambda sock=sock: Answer(sock), sock=sock)
    if ready:
        with open(ready, "w") as f:
            f.write("ready\n")
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main())
