"""An outside WebRTC offerer for the interop test, on Debian's aiortc.

Protocol on stdio, one JSON object a line: prints {"offer": sdp}, reads
{"answer": sdp}. In the default mode, once both channels are open, it sends
on each one message in data-channel chunks (9-byte header, at most 15000
payload bytes). In "relay" mode (first argument) it sends only what stdin
asks: {"send": label, "kind": k, "id": n, "hex": payload}, {"close": label}
or {"quit": true}. It prints {"event": "open", "label": ...} and, for every
whole message it joins, {"event": "message", "label": ..., "kind": k,
"id": n, "len": n, "sum": s}, with "hex" for control messages (kind 0).
No STUN or TURN server is configured: nothing leaves the machine.
"""
import asyncio
import json
import struct
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def chunks(kind, msg_id, payload):
    n = max(1, (len(payload) + 14999) // 15000)
    for i in range(n):
        yield struct.pack(">BIHH", kind, msg_id, i, n) + payload[i * 15000:(i + 1) * 15000]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    relay = len(sys.argv) > 1 and sys.argv[1] == "relay"
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channels = {"tervin-ctrl": pc.createDataChannel("tervin-ctrl"),
                "tervin-media": pc.createDataChannel("tervin-media")}
    parts = {}

    def on_message(label):
        def handler(data):
            if isinstance(data, str) or len(data) < 9:
                return
            kind, msg_id, index, count = struct.unpack(">BIHH", data[:9])
            key = (label, kind, msg_id)
            slot = parts.setdefault(key, {})
            slot[index] = data[9:]
            if len(slot) == count:
                whole = b"".join(slot[i] for i in range(count))
                del parts[key]
                event = {"event": "message", "label": label, "kind": kind, "id": msg_id, "len": len(whole),
                         "sum": sum(whole) % 65521}
                if kind == 0:
                    event["hex"] = whole.hex()
                emit(event)
        return handler

    def on_open(channel, kind, payload):
        def handler():
            emit({"event": "open", "label": channel.label})
            if not relay:
                for c in chunks(kind, 1, payload):
                    channel.send(c)
        return handler

    ctrl_payload = bytes(range(256)) * 4
    media_payload = bytes((i * 7) % 251 for i in range(40000))
    channels["tervin-ctrl"].on("open", on_open(channels["tervin-ctrl"], 0, ctrl_payload))
    channels["tervin-media"].on("open", on_open(channels["tervin-media"], 1, media_payload))
    for label, channel in channels.items():
        channel.on("message", on_message(label))

    loop = asyncio.get_running_loop()
    await pc.setLocalDescription(await pc.createOffer())
    emit({"offer": pc.localDescription.sdp})
    line = await loop.run_in_executor(None, sys.stdin.readline)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=json.loads(line)["answer"], type="answer"))
    if not relay:
        await asyncio.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 8.0)
    else:
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            cmd = json.loads(line)
            if cmd.get("quit"):
                break
            if "close" in cmd:
                channels[cmd["close"]].close()
            if "send" in cmd:
                for c in chunks(cmd["kind"], cmd["id"], bytes.fromhex(cmd["hex"])):
                    channels[cmd["send"]].send(c)
    await pc.close()


asyncio.run(main())
