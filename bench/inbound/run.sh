#!/usr/bin/env bash
# Installs the programs the proxy port is compared with, builds the benchmark
# preset and runs the proxy port benchmark. Arguments go to inbound_bench,
# e.g. `bench/inbound/run.sh bulk --bytes 1073741824`.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
if ! command -v microsocks >/dev/null || ! command -v tinyproxy >/dev/null || [ ! -x /usr/sbin/danted ]; then
  # dante's package tries to start a system service; the benchmark runs its own.
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends dante-server microsocks stunnel4 tinyproxy
fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target inbound_bench
build/bench/bin/inbound_bench "$@"
