#!/usr/bin/env python3
"""Regenerates the TLS ClientHello fixtures in tests/fixtures/tls/.

Each fixture is the first TLS record a real client sends, captured byte for
byte; the tests check the file holds exactly one record.

  python_sni.bin       Python's ssl module (OpenSSL underneath) through a
                       MemoryBIO, server_hostname "CDN.Example.com".
  python_no_sni.bin    the same client without a server name.
  openssl_tls12_sni.bin  `openssl s_client -tls1_2 -servername
                       WWW.Example.co.uk` against a plain listening socket on
                       127.0.0.1 that reads the hello and closes.

The random fields and key shares differ on every run; the tests depend only
on the structure and the names. Needs python3 and the openssl command.

Usage: tools/make_client_hellos.py [output folder]
"""

import socket
import ssl
import subprocess
import sys
from pathlib import Path


def one_record(data: bytes) -> bytes:
    assert len(data) >= 5 and data[0] == 22, "not a handshake record"
    end = 5 + int.from_bytes(data[3:5], "big")
    assert len(data) >= end, "record cut short"
    return data[:end]


def python_hello(server_hostname):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing, server_hostname=server_hostname)
    try:
        conn.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return one_record(outgoing.read())


def openssl_hello(server_name):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        client = subprocess.Popen(
            ["openssl", "s_client", "-tls1_2", "-servername", server_name,
             "-connect", f"127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                data = b""
                while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
        finally:
            client.wait(timeout=10)
    return one_record(data)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else \
        Path(__file__).resolve().parent.parent / "tests/fixtures/tls"
    out.mkdir(parents=True, exist_ok=True)
    fixtures = {
        "python_sni.bin": python_hello("CDN.Example.com"),
        "python_no_sni.bin": python_hello(None),
        "openssl_tls12_sni.bin": openssl_hello("WWW.Example.co.uk"),
    }
    for name, data in fixtures.items():
        (out / name).write_bytes(data)
        print(f"{out / name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
