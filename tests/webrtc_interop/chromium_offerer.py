"""Headless chromium as an outside WebRTC offerer for the interop test.

Serves a local page on 127.0.0.1 that opens the two data channels, and
bridges its signalling to stdio with the protocol of aiortc_offerer.py
(including its "relay" mode, where the page fetches each command), plus
{"candidate": line} for every trickled candidate. Only loopback is used:
no ICE servers, and chromium runs without its background network services.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = """<!doctype html><meta charset="utf-8"><script>
const post = (path, obj) => fetch(path, {method: 'POST', body: JSON.stringify(obj)});
function chunks(kind, id, payload) {
  const n = Math.max(1, Math.ceil(payload.length / 15000)), out = [];
  for (let i = 0; i < n; i++) {
    const part = payload.subarray(i * 15000, (i + 1) * 15000), c = new Uint8Array(9 + part.length);
    const v = new DataView(c.buffer);
    v.setUint8(0, kind); v.setUint32(1, id); v.setUint16(5, i); v.setUint16(7, n); c.set(part, 9);
    out.push(c);
  }
  return out;
}
const relay = location.search.includes('relay');
const toHex = (d) => Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
const fromHex = (h) => new Uint8Array((h.match(/../g) || []).map((x) => parseInt(x, 16)));
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  const channels = {};
  const parts = {};
  const open = (ch, kind, payload) => {
    ch.binaryType = 'arraybuffer';
    channels[ch.label] = ch;
    ch.onopen = () => {
      post('/event', {event: 'open', label: ch.label});
      if (!relay) for (const c of chunks(kind, 1, payload)) ch.send(c);
    };
    ch.onmessage = (e) => {
      const d = new Uint8Array(e.data); if (d.length < 9) return;
      const v = new DataView(d.buffer), kind = v.getUint8(0), id = v.getUint32(1), idx = v.getUint16(5), n = v.getUint16(7);
      const key = ch.label + ':' + kind + ':' + id; const slot = parts[key] = parts[key] || {};
      slot[idx] = d.subarray(9);
      if (Object.keys(slot).length === n) {
        let len = 0, sum = 0, hex = '';
        for (let i = 0; i < n; i++) {
          len += slot[i].length; for (const b of slot[i]) sum = (sum + b) % 65521;
          if (kind === 0) hex += toHex(slot[i]);
        }
        delete parts[key];
        const ev = {event: 'message', label: ch.label, kind, id, len, sum};
        if (kind === 0) ev.hex = hex;
        post('/event', ev);
      }
    };
  };
  const ctrl = new Uint8Array(1024).map((_, i) => i % 256);
  const media = new Uint8Array(40000).map((_, i) => (i * 7) % 251);
  open(pc.createDataChannel('tervin-ctrl'), 0, ctrl);
  open(pc.createDataChannel('tervin-media'), 1, media);
  pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) post('/candidate', {candidate: e.candidate.candidate}); };
  await pc.setLocalDescription(await pc.createOffer());
  await post('/offer', {offer: pc.localDescription.sdp});
  const answer = await (await fetch('/answer')).json();
  await pc.setRemoteDescription({type: 'answer', sdp: answer.answer});
  while (relay) {
    const cmd = await (await fetch('/cmd')).json();
    if (cmd.quit) break;
    if (cmd.close) channels[cmd.close].close();
    if (cmd.send) for (const c of chunks(cmd.kind, cmd.id, fromHex(cmd.hex))) channels[cmd.send].send(c);
  }
})();
</script>"""

answers = queue.Queue()
commands = queue.Queue()
lock = threading.Lock()


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind="application/json"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/answer":
            self.reply(answers.get())
        elif self.path == "/cmd":
            self.reply(commands.get())
        else:
            self.reply(PAGE, "text/html")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        emit(json.loads(body))
        self.reply("{}")


def main():
    relay = len(sys.argv) > 1 and sys.argv[1] == "relay"
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="tervin-chromium-")
    args = [os.environ.get("CHROMIUM", "/usr/bin/chromium"), "--headless=new", "--no-sandbox", "--disable-gpu",
            "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-domain-reliability", "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + profile,
            "http://127.0.0.1:%d/%s" % (server.server_address[1], "?relay" if relay else "")]
    # The test ends us with SIGTERM: turn it into an exit so the browser, which
    # runs in its own session with all its helpers, is ended with us.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        first = True
        for line in sys.stdin:
            (answers if first else commands).put(line.strip())
            first = False
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        except ProcessLookupError:
            pass
        shutil.rmtree(profile, ignore_errors=True)


main()
