#!/usr/bin/env bash
# Builds the benchmark preset and runs the resolver beside dnsmasq under
# dnsperf (installed by the project's script).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target resolver_bench
build/bench/bin/resolver_bench "$@"
