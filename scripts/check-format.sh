#!/bin/sh
# Lists the tracked C++ files clang-format 14 would change, and fails if there are any.
# Other clang-format versions lay out some constructs differently, so only 14 is used.
set -eu
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q "version 14\."; then
    echo "check-format: clang-format 14 is needed (Debian package clang-format-14)" >&2
    exit 2
fi
# A file deleted in the working tree but still tracked has nothing to check.
files=$(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done)
[ -n "$files" ] || exit 0
# One run over all is quick; it stops at the first file that is off, so only then is each
# file checked on its own to name them all.
# shellcheck disable=SC2086
"$format" --dry-run --Werror $files >/dev/null 2>&1 && exit 0
off=""
for file in $files; do
    "$format" --dry-run --Werror "$file" >/dev/null 2>&1 || off="$off $file"
done
echo "check-format: not formatted with clang-format 14 (run clang-format -i on them):" >&2
for file in $off; do echo "  $file" >&2; done
exit 1
