#!/usr/bin/env bash
# Installs what is needed, builds the release client and runs it. Arguments go
# to the client; without any it reads deploy/vrax-client.toml.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release --target vrax-client
if [ $# -eq 0 ]; then
  set -- --config deploy/vrax-client.toml
fi
exec build/release/bin/vrax-client "$@"
