#!/usr/bin/python3
"""A relay client written without our codecs, to cross-check the wire format.

Connects to a relay over plain ws, authenticates with the challenge proof
(BLAKE3 derive-key through b3sum, Ed25519 through PyNaCl), prints
"id <hex endpoint id> <version>", then answers every datagram it receives by
sending "echo:" and the contents back to the sender with ECN ECT(0), printing
"got <sender hex> ecn <n> seg <segment size or 0> <contents hex>" for each.
Answers pings. Exits when the relay closes the connection.

usage: python_relay_peer.py PORT
"""
import asyncio
import subprocess
import sys

import nacl.signing
import websockets

CONTEXT = "fctx-qqeho uucaatlrx o3 slhmdqeap jgqdsdror"


def derive(challenge: bytes) -> bytes:
    return subprocess.run(
        ["b3sum", "--derive-key", CONTEXT, "--raw"],
        input=challenge, capture_output=True, check=True
    ).stdout


async def main(port: int) -> None:
    key = nacl.signing.SigningKey.generate()
    public = bytes(key.verify_key)
    async with websockets.connect(
        f"ws://127.0.0.1:{port}/relay",
        subprotocols=["varn-relay-v1", "varn-relay-v2"],
    ) as ws:
        first = await ws.recv()
        assert first[0] == 0x00 and len(first) >= 17, first
        signature = key.sign(derive(first[1:17])).signature
        await ws.send(bytes([0x01]) + public + bytes([0x40]) + signature)
        verdict = await ws.recv()
        assert verdict[:1] == b"\x02", verdict
        print(f"id {public.hex()} {ws.subprotocol}", flush=True)
        async for frame in ws:
            kind = frame[0]
            if kind == 0x09:
                await ws.send(bytes([0x0A]) + frame[1:9])
            elif kind in (0x06, 0x07):
                sender = frame[1:33]
                ecn = frame[33] & 3
                segment = int.from_bytes(frame[34:36], "big") if kind == 0x07 else 0
                contents = frame[36:] if kind == 0x07 else frame[34:]
                print(f"got {sender.hex()} ecn {ecn} seg {segment} {contents.hex()}", flush=True)
                await ws.send(bytes([0x04]) + sender + bytes([0x02]) + b"echo:" + contents)


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1])))
    except websockets.ConnectionClosed:
        pass
