#!/usr/bin/env bash
# The main job: a host process and a client process connect on loopback with
# an access code and run a short session through the C ABI (input, clipboard,
# a 10 MiB file and a cancelled one, video and audio frames); then a second
# client watches a host that is killed and must notice within the idle
# time-out; last a host publishes at a local addressing service beside a local
# tervin-relay and a client connects by its device code with the access code,
# over the relay (loopback tickets carry no direct addresses). Exits 0 only
# when everything arrived.
#   scripts/demo.sh            build and run
#   scripts/demo.sh --bench    also run the end-to-end benchmark (bench/e2e_bench.cpp)
#   TERVIN_DEMO_QUIET=1 ...    leave out the per-event lines of file progress
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [[ "${TERVIN_DEMO_NO_BUILD:-}" != 1 ]]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j 6 --target tervin_demo tervin_demo_p2p tervin_demo_services tervin-relay
fi
demo="$root/build/examples/tervin_demo"
demo_p2p="$root/build/examples/tervin_demo_p2p"
work="$(mktemp -d /tmp/tervin-demo.XXXXXX)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
code=314159

wait_for() {  # file pattern
  for _ in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

echo "== session: host and client on loopback, access code $code"
"$demo" host "$work/host" "$code" > "$work/host.log" 2>&1 &
host_pid=$!
wait_for "$work/host.log" READY
port="$(awk '/^READY/{print $2}' "$work/host.log")"
client_rc=0
timeout 180 "$demo" client "$work/client" "$code" "$port" > "$work/client.log" 2>&1 || client_rc=$?
host_rc=0
wait "$host_pid" || host_rc=$?
echo "---- host callbacks"
grep -v '^READY' "$work/host.log"
echo "---- client callbacks"
cat "$work/client.log"

echo
echo "== wrong access code, and a host that is killed"
"$demo" host "$work/host2" "$code" > "$work/host2.log" 2>&1 &
host2_pid=$!
wait_for "$work/host2.log" READY
port2="$(awk '/^READY/{print $2}' "$work/host2.log")"
wrong_rc=0
timeout 60 "$demo" watch "$work/wrong" 000000 "$port2" > "$work/wrong.log" 2>&1 || wrong_rc=$?
cat "$work/wrong.log"
"$demo" watch "$work/watch" "$code" "$port2" > "$work/watch.log" 2>&1 &
watch_pid=$!
wait_for "$work/watch.log" CONNECTED
kill -9 "$host2_pid"
wait "$host2_pid" 2>/dev/null || true
watch_rc=0
wait "$watch_pid" || watch_rc=$?
grep -v '^\[host\] event' "$work/host2.log" | grep -v '^READY' || true
cat "$work/watch.log"

echo
echo "== device code through a local relay and the local addressing service"
echo "   (over the relay media passes with the session up to the end, at least 90 of the 180 video"
echo "    frames intact, a key frame first, and half the audio frames: on a loaded machine the"
echo "    session drops stale frames as it should; the summary shows what arrived)"
mkdir "$work/services"
"$root/build/examples/tervin_demo_services" "$work/services" > "$work/services.log" 2>&1 &
wait_for "$work/services.log" READY
coord="$(awk '/^COORD/{print $2}' "$work/services.log")"
"$root/build/tervin-relay/tervin-relay" --listen 127.0.0.1:0 \
  --cert "$work/services/relay.pem" --key "$work/services/relay.key" > "$work/relay.log" 2>&1 &
wait_for "$work/relay.log" 'relay listening on'
relay="https://127.0.0.1:$(sed -n 's/.*relay listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.log")"
roots="$work/services/roots.pem"
stun=127.0.0.1:9  # nothing answers there: no public STUN server is asked
echo "addressing service $coord, relay $relay"
"$demo_p2p" p2phost "$work/p2phost" "$code" "$coord" "$relay" "$roots" "$stun" > "$work/p2phost.log" 2>&1 &
p2phost_pid=$!
for _ in $(seq 1 700); do grep -q READY "$work/p2phost.log" 2>/dev/null && break; sleep 0.05; done
device_code="$(awk '/^READY/{print $3}' "$work/p2phost.log")"
p2pclient_rc=0
if [[ -n "$device_code" ]]; then
  echo "host published as device code $device_code"
  timeout 180 "$demo_p2p" p2pclient "$work/p2pclient" "$code" "$device_code" "$coord" "$relay" "$roots" "$stun" \
    > "$work/p2pclient.log" 2>&1 || p2pclient_rc=$?
else
  echo "host not published" >&2
  kill "$p2phost_pid" 2>/dev/null || true
  p2pclient_rc=1
fi
p2phost_rc=0
wait "$p2phost_pid" || p2phost_rc=$?
echo "---- host callbacks"
grep -v '^READY' "$work/p2phost.log"
echo "---- client callbacks"
cat "$work/p2pclient.log" 2>/dev/null || true

echo
ok=1
[[ $client_rc == 0 ]] || { echo "client: something did not arrive (rc $client_rc)"; ok=0; }
[[ $host_rc == 0 ]] || { echo "host: something did not arrive (rc $host_rc)"; ok=0; }
grep -q 'connect failed: 设备代码不存在或访问密码错误' "$work/wrong.log" || { echo "wrong code: no refusal text"; ok=0; }
grep -q 'accept error: 设备代码不存在或访问密码错误' "$work/host2.log" || { echo "wrong code: no host text"; ok=0; }
[[ $watch_rc == 0 ]] || { echo "killed host: not noticed in time (rc $watch_rc)"; ok=0; }
[[ $p2pclient_rc == 0 ]] || { echo "device code client: something did not arrive (rc $p2pclient_rc)"; ok=0; }
[[ $p2phost_rc == 0 ]] || { echo "published host: something did not arrive (rc $p2phost_rc)"; ok=0; }
grep -q '^ route  *中继' "$work/p2pclient.log" 2>/dev/null || { echo "device code client: not over the relay"; ok=0; }
if [[ "${1:-}" == --bench ]]; then
  echo
  echo "== end-to-end benchmark through the C ABI, raw QUIC beside it"
  cmake --build build -j 6 --target e2e_bench
  build/bench/e2e_bench || ok=0
fi
if [[ $ok == 1 ]]; then echo "demo: everything arrived"; exit 0; fi
exit 1
