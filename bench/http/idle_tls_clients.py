#!/usr/bin/env python3
"""Opens N TLS connections (plain TCP with --plain) to host:port, makes one HTTP/1.1 request on
each, and keeps them open and idle. Prints "ready <n>" when all are established, then waits for
stdin to close."""
import socket
import ssl
import sys


def main():
    plain = "--plain" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--plain"]
    host, port, count = args[0], int(args[1]), int(args[2])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    connections = []
    request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        raw = socket.create_connection((host, port))
        tls = raw if plain else context.wrap_socket(raw, server_hostname="bench.test")
        tls.sendall(request)
        response = b""
        while b"Hello, World!" not in response:
            chunk = tls.recv(4096)
            if not chunk:
                raise SystemExit("connection closed early")
            response += chunk
        connections.append(tls)
    print("ready", len(connections), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
