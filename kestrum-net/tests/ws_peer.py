#!/usr/bin/env python3
"""A scripted WebSocket server on 127.0.0.1 for the client tests.

Prints "port N" once it listens. Each text it receives is answered by a command:
  echo:T       sends T back
  binary       sends a binary frame, then the text "after-binary"
  close:C:R    closes with code C and reason R
  closenocode  sends a close frame without a status code
  big:N        sends a text of N bytes
  drop         drops the TCP connection without a close frame
Anything else is echoed. When a connection ends it prints "closed CODE" (1005 for a close
frame without a code, 1006 without a close frame). With the argument "reject" every upgrade is
answered 404; with "silent" the server accepts TCP and never answers; with "mute" it answers
the upgrade and then neither reads nor sends anything more.
"""
import asyncio
import base64
import hashlib
import http
import socket
import sys

import websockets


async def handler(ws, path=None):
    try:
        async for msg in ws:
            if not isinstance(msg, str):
                continue
            if msg.startswith("echo:"):
                await ws.send(msg[5:])
            elif msg == "binary":
                await ws.send(b"\x00\x01\x02")
                await ws.send("after-binary")
            elif msg.startswith("close:"):
                _, code, reason = msg.split(":", 2)
                await ws.close(int(code), reason)
            elif msg == "closenocode":
                ws.transport.write(b"\x88\x00")
                await asyncio.sleep(5)
            elif msg.startswith("big:"):
                await ws.send("x" * int(msg[4:]))
            elif msg == "drop":
                ws.transport.abort()
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    print(f"closed {ws.close_code}", flush=True)


async def reject(path, headers):
    return http.HTTPStatus.NOT_FOUND, [], b"no\n"


async def answer_upgrade(loop, conn):
    """Reads one upgrade request and accepts it by hand, so nothing answers frames later."""
    request = b""
    while b"\r\n\r\n" not in request:
        request += await loop.sock_recv(conn, 4096)
    key = ""
    for line in request.decode().split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
    accept = base64.b64encode(hashlib.sha1((key + guid).encode()).digest()).decode()
    await loop.sock_sendall(conn, (
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())


async def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "script"
    if mode in ("silent", "mute"):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        sock.setblocking(False)
        print(f"port {sock.getsockname()[1]}", flush=True)
        loop = asyncio.get_running_loop()
        held = []
        while True:
            conn, _ = await loop.sock_accept(sock)
            if mode == "mute":
                await answer_upgrade(loop, conn)
            held.append(conn)
    kwargs = {"max_size": None, "ping_interval": None, "compression": None}
    if mode == "reject":
        kwargs["process_request"] = reject
    async with websockets.serve(handler, "127.0.0.1", 0, **kwargs) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
