#!/usr/bin/env bash
# The code's form: the naming convention and clang-format's layout, on every
# tracked C++ file outside third_party/. Prints what is off; exit 1 if anything is.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
python3 scripts/check-naming.py || status=1
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^third_party/')
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/vrax-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/vrax-format.$$ | cut -d: -f1 | sort -u | sed 's/$/: not formatted (clang-format -i)/'
  status=1
fi
rm -f /tmp/vrax-format.$$
exit $status
