#!/usr/bin/env bash
# `cmake --install` of the desktop component: the entry is valid, and it names the
# executable and the icon of this very install, also under a prefix that must be quoted.
#   desktop_entry_test.sh CMAKE BUILD_DIR DESKTOP_FILE_VALIDATE
set -euo pipefail
cmake=$1 build=$2 validate=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "desktop_entry_test: $*" >&2; exit 1; }

prefix="$tmp/Tesselon \$HOME 100% \"x\""
env -u TESSELON_BUNDLE "$cmake" --install "$build" --prefix "$prefix" --component desktop >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
entry="$prefix/share/applications/tesselon-launcher.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/tesselon-launcher.svg"
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -s "$icon" ] || fail "no icon at $icon"
"$validate" "$entry" || fail "desktop-file-validate refused the entry"

# Exec: the program quoted, with " ` $ \ escaped inside the quotes and % doubled.
want_exec="Exec=\"$tmp/Tesselon \\\\\$HOME 100%% \\\\\"x\\\\\"/bin/tesselon-launcher\""
grep -qxF "$want_exec" "$entry" || fail "Exec line is $(grep '^Exec=' "$entry"), wanted $want_exec"
grep -qxF "Icon=$icon" "$entry" || fail "Icon line is $(grep '^Icon=' "$entry")"
grep -qxF "TryExec=$prefix/bin/tesselon-launcher" "$entry" || fail "TryExec line is $(grep '^TryExec=' "$entry")"
# The bundle installed elsewhere: the entry starts that one.
TESSELON_BUNDLE="$tmp/opt/tesselon launcher" "$cmake" --install "$build" --prefix "$tmp/xdg" --component desktop \
  >"$tmp/install2.log" 2>&1 || { cat "$tmp/install2.log" >&2; fail "cmake --install with TESSELON_BUNDLE failed"; }
entry="$tmp/xdg/share/applications/tesselon-launcher.desktop"
"$validate" "$entry" || fail "desktop-file-validate refused the entry with TESSELON_BUNDLE"
grep -qxF "Exec=\"$tmp/opt/tesselon launcher/bin/tesselon-launcher\"" "$entry" ||
  fail "Exec line with TESSELON_BUNDLE is $(grep '^Exec=' "$entry")"
grep -qxF "Icon=$tmp/xdg/share/icons/hicolor/scalable/apps/tesselon-launcher.svg" "$entry" ||
  fail "Icon line with TESSELON_BUNDLE is $(grep '^Icon=' "$entry")"
TESSELON_BUNDLE=relative/path "$cmake" --install "$build" --prefix "$tmp/xdg2" --component desktop >/dev/null 2>&1 &&
  fail "a relative TESSELON_BUNDLE was accepted"
echo "desktop_entry_test: ok"
