#!/usr/bin/env bash
# `cmake --install` of the desktop component: the entry is valid and names the executable
# of this very install, also under a prefix that must be quoted, and the icon by its theme
# name; the icons, the AppStream description and the manual page are there and valid; with
# the bundle elsewhere, the command becomes a link to it.
#   desktop_entry_test.sh CMAKE BUILD_DIR APP_ID WM_CLASS DESKTOP_FILE_VALIDATE APPSTREAMCLI MANDOC RSVG_CONVERT
# Exits 77 (skipped) when one of the validators, or rsvg-convert at configure time, was missing.
set -euo pipefail
cmake=$1 build=$2 id=$3 wm_class=$4 validate=$5 appstreamcli=$6 mandoc=$7 rsvg=$8
for tool in "$validate" "$appstreamcli" "$mandoc" "$rsvg"; do
  [ -n "$tool" ] && [ "${tool%-NOTFOUND}" = "$tool" ] || { echo "desktop_entry_test: a validator is missing (scripts/setup.sh installs them); skipped"; exit 77; }
done
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "desktop_entry_test: $*" >&2; exit 1; }
install_desktop() { # <prefix> [VAR=value...]: the desktop component into <prefix>
  local prefix=$1; shift
  env -u TESSELON_BUNDLE -u TESSELON_COMMAND_DIR "$@" "$cmake" --install "$build" --prefix "$prefix" \
    --component desktop >"$tmp/install.log" 2>&1
}

prefix="$tmp/Tesselon \$HOME 100% \"x\""
install_desktop "$prefix" || { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
"$validate" "$entry" || fail "desktop-file-validate refused the entry"

# Exec: the program quoted, with " ` $ \ escaped inside the quotes and % doubled.
want_exec="Exec=\"$tmp/Tesselon \\\\\$HOME 100%% \\\\\"x\\\\\"/bin/tesselon-launcher\""
grep -qxF "$want_exec" "$entry" || fail "Exec line is $(grep '^Exec=' "$entry"), wanted $want_exec"
grep -qxF "TryExec=$prefix/bin/tesselon-launcher" "$entry" || fail "TryExec line is $(grep '^TryExec=' "$entry")"
grep -qxF "Icon=$id" "$entry" || fail "Icon line is $(grep '^Icon=' "$entry"), wanted the theme name $id"
grep -qxF "StartupWMClass=$wm_class" "$entry" || fail "StartupWMClass line is $(grep '^StartupWMClass=' "$entry")"
[ ! -e "$prefix/bin/tesselon-launcher" ] && [ ! -L "$prefix/bin/tesselon-launcher" ] ||
  fail "the entry starts <prefix>/bin/tesselon-launcher itself, yet a link was made there"

# Icons: the SVG as drawn, and a PNG of each size, of that size.
icons="$prefix/share/icons/hicolor"
cmp -s "$icons/scalable/apps/$id.svg" "$source_dir/packaging/linux/tesselon-launcher.svg" ||
  fail "no scalable icon, or another one, at $icons/scalable/apps/$id.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  png="$icons/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no $size px icon at $png"
  # The PNG signature, then the IHDR chunk: width and height as 4-byte big-endian numbers.
  bytes=($(od -An -tu1 -N24 "$png"))
  [ "${bytes[1]} ${bytes[2]} ${bytes[3]}" = "80 78 71" ] || fail "$png is not a PNG"
  width=$(( (bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19] ))
  height=$(( (bytes[20] << 24) | (bytes[21] << 16) | (bytes[22] << 8) | bytes[23] ))
  [ "$width x $height" = "$size x $size" ] || fail "$png is $width x $height, wanted $size x $size"
done

# The AppStream description names the entry, and the validator accepts it (offline).
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no AppStream description at $metainfo"
"$appstreamcli" validate --no-net --pedantic "$metainfo" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate refused $metainfo"; }
grep -qF "<id>$id</id>" "$metainfo" || fail "the AppStream id is not $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the AppStream description does not name $id.desktop"

# The manual page, compressed, and clean for mandoc (which pages exist elsewhere on this
# machine is no concern of ours).
page="$prefix/share/man/man6/tesselon-launcher.6.gz"
[ -f "$page" ] || fail "no manual page at $page"
lint=$("$mandoc" -T lint -W style "$page" 2>&1 | grep -v -e 'referenced manual not found' -e 'mandoc\.db' || true)
[ -z "$lint" ] || fail "mandoc -T lint: $lint"

# The bundle installed elsewhere: the entry starts that one, and the command is a link to it.
bundle="$tmp/opt/tesselon launcher"
install_desktop "$tmp/xdg" TESSELON_BUNDLE="$bundle" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install with TESSELON_BUNDLE failed"; }
entry="$tmp/xdg/share/applications/$id.desktop"
"$validate" "$entry" || fail "desktop-file-validate refused the entry with TESSELON_BUNDLE"
grep -qxF "Exec=\"$bundle/bin/tesselon-launcher\"" "$entry" ||
  fail "Exec line with TESSELON_BUNDLE is $(grep '^Exec=' "$entry")"
[ "$(readlink "$tmp/xdg/bin/tesselon-launcher")" = "$bundle/bin/tesselon-launcher" ] ||
  fail "$tmp/xdg/bin/tesselon-launcher is not a link to the bundle's bootstrap"
# TESSELON_COMMAND_DIR moves the link (the Debian package puts it in games/).
install_desktop "$tmp/usr" TESSELON_BUNDLE="$bundle" TESSELON_COMMAND_DIR=games ||
  { cat "$tmp/install.log" >&2; fail "cmake --install with TESSELON_COMMAND_DIR failed"; }
[ "$(readlink "$tmp/usr/games/tesselon-launcher")" = "$bundle/bin/tesselon-launcher" ] ||
  fail "TESSELON_COMMAND_DIR=games made no link in games/"
# A bootstrap installed into the prefix itself is never replaced by a link.
mkdir -p "$tmp/both/bin"
printf 'bootstrap' >"$tmp/both/bin/tesselon-launcher"
install_desktop "$tmp/both" TESSELON_BUNDLE="$bundle" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install over an installed bootstrap failed"; }
[ ! -L "$tmp/both/bin/tesselon-launcher" ] && [ "$(cat "$tmp/both/bin/tesselon-launcher")" = bootstrap ] ||
  fail "the bootstrap in the prefix was replaced by a link"
install_desktop "$tmp/xdg2" TESSELON_BUNDLE=relative/path && fail "a relative TESSELON_BUNDLE was accepted"
echo "desktop_entry_test: ok"
