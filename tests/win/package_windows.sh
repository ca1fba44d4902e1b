#!/usr/bin/env bash
# scripts/package-windows as a user meets its output under wine: the zip holds
# pellbox.exe and the read-me; the installer, run silently, installs for the
# current user without administrator rights (below %LOCALAPPDATA%), adds the
# Start-menu entry and the uninstaller's entry in HKCU; the uninstaller
# removes all of that again.
# Usage: package_windows.sh <wine> <build-folder>
set -u
wine="$1"
build="$2"
top=$(cd "$(dirname "$0")/../.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
fail() { echo "FAIL $*"; exit 1; }

"$top/scripts/package-windows" "$build" || fail "scripts/package-windows failed"
version=$(sed -nE 's/^project\(Pellbox VERSION ([0-9]+\.[0-9]+\.[0-9]+)[.0-9]* .*/\1/p' "$top/CMakeLists.txt")
zip=$build/Pellbox-$version-win64.zip
installer=$build/Pellbox-$version-win64-installer.exe
[ -f "$zip" ] || fail "no $zip"
[ -f "$installer" ] || fail "no $installer"
names=$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
[ "$names" = "ReadMe.txt pellbox.exe" ] || fail "the zip holds: $names"
echo "ok   $zip: $names"

unix() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
winvar() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
localappdata=$(unix "$(winvar LOCALAPPDATA)")
appdata=$(unix "$(winvar APPDATA)")
dir=$localappdata/Programs/Pellbox
link=$appdata/Microsoft/Windows/Start\ Menu/Programs/Pellbox!.lnk
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvex.me Pellbox'

"$wine" "$installer" /S || fail "the installer failed"
for f in pellbox.exe ReadMe.txt Uninstall.exe; do [ -f "$dir/$f" ] || fail "not installed: $dir/$f"; done
cmp -s "$dir/pellbox.exe" <(python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("pellbox.exe"))' "$zip") ||
    fail "the installed pellbox.exe differs from the zip's"
[ -f "$link" ] || fail "no Start-menu entry: $link"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r')
echo "$entry" | grep -q "DisplayVersion.*$version" || fail "no uninstaller entry in HKCU: $entry"
echo "$entry" | grep -q "UninstallString.*Uninstall.exe" || fail "the entry names no uninstaller: $entry"
echo "ok   installed for this user in $dir, Start-menu entry and uninstaller entry present"

# The uninstaller copies itself away and returns at once: wait for its work.
"$wine" "$dir/Uninstall.exe" /S || fail "the uninstaller failed"
for _ in $(seq 1 60); do
    [ ! -e "$dir/pellbox.exe" ] && [ ! -e "$link" ] && break
    sleep 0.5
done
[ ! -e "$dir/pellbox.exe" ] || fail "pellbox.exe is still installed"
[ ! -e "$link" ] || fail "the Start-menu entry is still there"
for _ in $(seq 1 20); do "$wine" reg query "$key" >/dev/null 2>&1 || break; sleep 0.5; done
"$wine" reg query "$key" >/dev/null 2>&1 && fail "the uninstaller entry is still in HKCU"
echo "ok   uninstalled: files, Start-menu entry and uninstaller entry removed"
