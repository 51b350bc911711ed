#!/usr/bin/python3
"""An ACME authority stand-in for bench/run: it serves the directory over HTTPS and nothing else.

vesk reads the directory at start even with a stored account, so the bench needs an authority
to start; with valid stored certificates nothing more is asked of it. Every other request
(nonces, orders, ...) is counted and answered at once with a 503 problem, or, while stalling,
held unanswered until the stand-in is told to release it: that is the slow issuance under
which vesk's handshakes for other names must not wait.

    acme_standin.py --port P --control-port C --cert leaf.pem --key leaf.key

The control port speaks plain HTTP on 127.0.0.1: GET /stall, GET /release (answers every held
request with 503 and stops stalling), GET /status (JSON: requests seen, requests held).
"""

import argparse
import asyncio
import json
import ssl

state = {"seen": 0, "held": 0, "stalling": False}
released = None  # an asyncio.Event, replaced after each release


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[:2]
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return method, target


def reply(writer, method, status, body, content_type):
    data = body.encode()
    head = (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(data)}\r\nReplay-Nonce: bench-nonce\r\n"
            "Cache-Control: no-store\r\n\r\n")
    writer.write(head.encode() + (b"" if method == "HEAD" else data))


PROBLEM = json.dumps({"type": "urn:ietf:params:acme:error:serverInternal",
                      "detail": "the bench's ACME stand-in issues no certificates", "status": 503})


async def serve_acme(reader, writer, base):
    try:
        while True:
            method, target = await read_request(reader)
            if method == "GET" and target == "/dir":
                directory = {"newNonce": base + "/nonce", "newAccount": base + "/account",
                             "newOrder": base + "/order", "revokeCert": base + "/revoke",
                             "keyChange": base + "/key-change"}
                reply(writer, method, "200 OK", json.dumps(directory), "application/json")
            else:
                state["seen"] += 1
                if state["stalling"]:
                    state["held"] += 1
                    try:
                        await released.wait()
                    finally:
                        state["held"] -= 1
                reply(writer, method, "503 Service Unavailable", PROBLEM,
                      "application/problem+json")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
        pass
    finally:
        writer.close()


async def serve_control(reader, writer):
    global released
    try:
        _, target = await read_request(reader)
        if target == "/stall":
            state["stalling"] = True
        elif target == "/release":
            state["stalling"] = False
            released.set()
            released = asyncio.Event()
        body = json.dumps(state)
        writer.write(f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     f"{len(body)}\r\nConnection: close\r\n\r\n{body}".encode())
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    global released
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--control-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    released = asyncio.Event()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    base = f"https://127.0.0.1:{args.port}"
    acme = await asyncio.start_server(lambda r, w: serve_acme(r, w, base), "127.0.0.1",
                                      args.port, ssl=context, backlog=1024)
    control = await asyncio.start_server(serve_control, "127.0.0.1", args.control_port)
    async with acme, control:
        await asyncio.gather(acme.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    asyncio.run(main())
