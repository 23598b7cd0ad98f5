#!/usr/bin/env bash
# The Debian package, made by cpack from this build folder: its control fields, exactly the
# expected files (the bundle in its own folder, the rest under /usr), a valid desktop entry
# and AppStream description, programs that run, no lintian error (and no warning beyond the
# known ones), and an install into a scratch root with `dpkg --root` that a purge undoes
# completely.
#   debian_package_test.sh CPACK BUILD_DIR BUILD_NUMBER APP_ID BUNDLE_DIR TOOLS(ON|OFF)
#                          DPKG_DEB LINTIAN DESKTOP_FILE_VALIDATE APPSTREAMCLI
# Exits 77 (skipped) when one of the Debian tools or validators is missing.
set -euo pipefail
cpack=$1 build=$2 build_number=$3 id=$4 bundle=$5 tools=$6 dpkg_deb=$7 lintian=$8 validate=$9 appstreamcli=${10}
for tool in "$dpkg_deb" "$lintian" "$validate" "$appstreamcli"; do
  [ -n "$tool" ] && [ "${tool%-NOTFOUND}" = "$tool" ] ||
    { echo "debian_package_test: a Debian tool or validator is missing (scripts/setup.sh installs them); skipped"; exit 77; }
done
command -v dpkg >/dev/null || { echo "debian_package_test: no dpkg; skipped"; exit 77; }
# dpkg looks for ldconfig and friends on PATH, also when it only unpacks into a scratch root.
export PATH=$PATH:/usr/sbin:/sbin
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "debian_package_test: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(find "$tmp/out" -maxdepth 1 -name '*.deb')
[ "$(basename "$deb")" = "tesselon-launcher_${build_number}_amd64.deb" ] || fail "cpack made [$deb]"

# Control fields.
field() { "$dpkg_deb" --field "$deb" "$1"; }
[ "$(field Package)" = tesselon-launcher ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$build_number" ] || fail "Version is $(field Version), wanted the build number $build_number"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for library in libc6 libcurl4 libjsoncpp25 libsodium23 libstdc++6; do
  [[ ", $depends," == *", $library "* ]] || fail "Depends lacks $library: $depends"
done

# The files, exactly.
"$dpkg_deb" -x "$deb" "$tmp/x"
expected=(
  "$bundle/bin/tesselon-launcher" "$bundle/libexec/tesselon-updater"
  "/usr/games/tesselon-launcher"
  "/usr/share/applications/$id.desktop" "/usr/share/metainfo/$id.metainfo.xml"
  "/usr/share/icons/hicolor/scalable/apps/$id.svg"
  "/usr/share/man/man6/tesselon-launcher.6.gz"
  "/usr/share/doc/tesselon-launcher/copyright" "/usr/share/doc/tesselon-launcher/changelog.gz"
  "/usr/share/lintian/overrides/tesselon-launcher"
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
if [ "$tools" = ON ]; then
  expected+=(/usr/bin/tesselon-publish /usr/bin/logseal /usr/share/man/man1/tesselon-publish.1.gz
             /usr/share/man/man1/logseal.1.gz /usr/share/bash-completion/completions/tesselon-publish)
fi
want=$(printf '%s\n' "${expected[@]}" | sort)
got=$(cd "$tmp/x" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort)
[ "$got" = "$want" ] || fail "the package's files differ from the expected ones:$(diff <(echo "$want") <(echo "$got") | grep '^[<>]')"
[ "$(readlink "$tmp/x/usr/games/tesselon-launcher")" = "$bundle/bin/tesselon-launcher" ] ||
  fail "/usr/games/tesselon-launcher links to $(readlink "$tmp/x/usr/games/tesselon-launcher")"

entry="$tmp/x/usr/share/applications/$id.desktop"
"$validate" "$entry" || fail "desktop-file-validate refused the package's entry"
grep -qxF "Exec=\"$bundle/bin/tesselon-launcher\"" "$entry" || fail "the entry's $(grep '^Exec=' "$entry")"
"$appstreamcli" validate --no-net "$tmp/x/usr/share/metainfo/$id.metainfo.xml" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate refused the package's AppStream description"; }
# The stripped programs still run.
if [ "$tools" = ON ]; then
  "$tmp/x/usr/bin/logseal" --version | grep -q "^logseal build $build_number " || fail "the packaged logseal does not run"
fi

# lintian: no error, and no warning but those the report of this package explains. (The
# remaining tags are informational.)
"$lintian" --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log" >&2; fail "lintian reports an error"; }
known_warnings='^W: tesselon-launcher: package-section-games-but-has-usr-bin'
if grep '^[EW]:' "$tmp/lintian.log" | grep -v -e "$known_warnings" >"$tmp/new.log"; then
  cat "$tmp/lintian.log" >&2
  fail "lintian warns of something new: $(cat "$tmp/new.log")"
fi

# Installed into a scratch root (its dependencies are the host's business), then purged.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg=(dpkg --root="$root" --force-not-root --force-depends)
"${dpkg[@]}" --install "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --install failed"; }
[ -x "$root$bundle/bin/tesselon-launcher" ] || fail "dpkg did not install $bundle/bin/tesselon-launcher"
status=$("${dpkg[@]}" --status tesselon-launcher | sed -n 's/^Status: //p')
[ "$status" = "install ok installed" ] || fail "the package's status after installing is [$status]"
"${dpkg[@]}" --purge tesselon-launcher >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge failed"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
         -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "the purge left: $left"
echo "debian_package_test: ok ($(wc -c <"$deb") bytes; lintian: $(grep -c '^[EWIP]:' "$tmp/lintian.log" || true) tags)"
