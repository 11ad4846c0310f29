"""An outside WebRTC offerer for the interop test, on Debian's aiortc.

Protocol on stdio, one JSON object a line: prints {"offer": sdp}, reads
{"answer": sdp}; once both channels are open, sends on each one message in
data-channel chunks (9-byte header, at most 15000 payload bytes) and prints
{"event": "open", "label": ...} and, for every whole message it joins,
{"event": "message", "label": ..., "kind": k, "len": n, "sum": s}.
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
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ctrl = pc.createDataChannel("tervin-ctrl")
    media = pc.createDataChannel("tervin-media")
    parts = {}
    opened = set()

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
                emit({"event": "message", "label": label, "kind": kind, "len": len(whole), "sum": sum(whole) % 65521})
        return handler

    def on_open(channel, kind, payload):
        def handler():
            opened.add(channel.label)
            emit({"event": "open", "label": channel.label})
            for c in chunks(kind, 1, payload):
                channel.send(c)
        return handler

    ctrl_payload = bytes(range(256)) * 4
    media_payload = bytes((i * 7) % 251 for i in range(40000))
    ctrl.on("open", on_open(ctrl, 0, ctrl_payload))
    media.on("open", on_open(media, 1, media_payload))
    ctrl.on("message", on_message("tervin-ctrl"))
    media.on("message", on_message("tervin-media"))

    await pc.setLocalDescription(await pc.createOffer())
    emit({"offer": pc.localDescription.sdp})
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=json.loads(line)["answer"], type="answer"))
    await asyncio.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 8.0)
    await pc.close()


asyncio.run(main())
