#!/usr/bin/env bash
# The loopback demo: builds the release programs, makes a reality key pair
# and an identity on first run (kept in build/demo/, never committed), then
# runs vrax-server on 127.0.0.1:8443 and vrax-client with its proxy port on
# 127.0.0.1:1080 until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release --target vrax-client vrax-server

demo=build/demo
mkdir -p "$demo"
chmod 700 "$demo"
if [ ! -s "$demo/reality.key" ]; then
  (umask 077 && openssl genpkey -algorithm X25519 -out "$demo/reality.key")
fi
if [ ! -s "$demo/uuid" ]; then
  (umask 077 && cat /proc/sys/kernel/random/uuid > "$demo/uuid")
fi
raw_hex() { tail -c 32 | od -An -tx1 | tr -d ' \n'; }
private_hex=$(openssl pkey -in "$demo/reality.key" -outform DER | raw_hex)
public_hex=$(openssl pkey -in "$demo/reality.key" -pubout -outform DER | raw_hex)
uuid=$(cat "$demo/uuid")

fill() {
  sed -e "s/@REALITY_PRIVATE_KEY@/$private_hex/" -e "s/@REALITY_PUBLIC_KEY@/$public_hex/" -e "s/@UUID@/$uuid/" "$1"
}
(umask 077 && fill deploy/demo/vrax-server.toml.in > "$demo/vrax-server.toml")
(umask 077 && fill deploy/demo/vrax-client.toml.in > "$demo/vrax-client.toml")

server_pid=""
client_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

build/release/bin/vrax-server --config "$demo/vrax-server.toml" &
server_pid=$!
build/release/bin/vrax-client --config "$demo/vrax-client.toml" &
client_pid=$!
echo "demo: try   curl --socks5-hostname 127.0.0.1:1080 http://127.0.0.1:<port>/   (Ctrl-C stops both)"
# Either program ending ends the demo.
wait -n "$server_pid" "$client_pid" || true
