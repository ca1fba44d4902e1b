#!/usr/bin/env bash
# The window under wine stores its placement in the per-user registry key
# Software\Quorvex.me\Pellbox\MForm; wine's own reg reads it back.
# Usage: placement_registry.sh <wine> <pellbox_win_tests.exe>
set -u
wine="$1"
tests="$2"
here=$(cd "$(dirname "$0")" && pwd)
"$here/under_x.sh" "$wine" "$tests" --gtest_filter=MFormWin.CloseSavesThePanelAndThePlacementGoesToTheRegistry || {
    echo "FAIL the window test failed"
    exit 1
}
out=$("$wine" reg query 'HKCU\Software\Quorvex.me\Pellbox\MForm' 2>/dev/null | tr -d '\r')
echo "$out"
status=0
for expect in "Left REG_DWORD 0x28" "Top REG_DWORD 0x32" "Width REG_DWORD 0x2d0" "Height REG_DWORD 0x1f4" \
              "NavOpen REG_DWORD 0x1" "Maximized REG_DWORD 0x0"; do
    # reg query separates the columns with runs of blanks.
    if ! echo "$out" | sed -E 's/[[:space:]]+/ /g; s/^ //' | grep -qx "$expect"; then
        echo "FAIL missing in the registry: $expect"
        status=1
    fi
done
[ $status -eq 0 ] && echo "ok   the placement is in HKCU\\Software\\Quorvex.me\\Pellbox\\MForm"
exit $status
