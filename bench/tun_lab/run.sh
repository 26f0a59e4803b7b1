#!/usr/bin/env bash
# Builds the benchmark preset and runs TUN mode in a namespace lab beside the
# proxy port and the kernel's own path (needs root, `ip netns` and
# /dev/net/tun; ethtool switches the veths' offloads off). A first argument
# `udp` runs the UDP benchmark instead of the TCP one; the other arguments go
# to the program, e.g. `bench/tun_lab/run.sh bulk direct --bytes 268435456` or
# `bench/tun_lab/run.sh udp tunnel --seconds 5`.
set -euo pipefail
cd "$(dirname "$0")/../.."

bench=tun_lab_bench
if [[ "${1:-}" == udp ]]; then
  bench=udp_lab_bench
  shift
fi
bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target "$bench"
"build/bench/bin/$bench" "$@"
