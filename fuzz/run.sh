#!/usr/bin/env bash
# Runs every fuzz target over its seed corpus for a fixed number of runs.
# Usage: fuzz/run.sh BUILD_BIN_DIR [RUNS]
set -euo pipefail
bin_dir=$1
runs=${2:-20000}
here=$(cd "$(dirname "$0")" && pwd)
# Any sanitizer report fails the run, with the stack that led to it.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in "$bin_dir"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$here/corpus/${name#fuzz_}"
  mkdir -p "$corpus"
  work=$(mktemp -d)
  if "$target" -runs="$runs" -max_len=8192 -rss_limit_mb=2048 "$work" "$corpus" >"$work.log" 2>&1; then
    echo "fuzz $name: ok ($runs runs)"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
