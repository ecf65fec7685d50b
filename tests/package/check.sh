#!/usr/bin/env bash
# Checks a Debian package of the program: tests/package/check.sh PACKAGE.deb
#
# Unpacks it into a throwaway root (dpkg -x, no installation), runs the program's
# --version from there, validates the desktop entry and the AppStream metadata,
# checks the icons and that lintian finds no error. Prints one line per check.
set -uo pipefail
deb=${1:?usage: tests/package/check.sh PACKAGE.deb}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    echo "$out" | sed 's/^/    /' | head -20
    failed=$((failed + 1))
  fi
}

dpkg -x "$deb" "$root" || { echo "FAILED: dpkg -x $deb"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
id=$(basename "$(ls "$root"/usr/share/applications/*.desktop)" .desktop)

runs_version() {
  local out
  out=$(env -i PATH=/usr/bin:/bin HOME="$root/home" "$root/usr/bin/velloran" --version) || return 1
  [[ "$out" == "Velloran $version" ]] || { echo "said: $out"; return 1; }
}
owns_bin() {
  local listing
  listing=$(dpkg-deb -c "$deb") || return 1
  grep -q ' \./usr/bin/velloran$' <<<"$listing" && [[ -x "$root/usr/bin/velloran" ]]
}
desktop_entry() {
  local f="$root/usr/share/applications/$id.desktop"
  desktop-file-validate "$f" || return 1
  grep -qx 'Exec=velloran' "$f" && grep -qx "Icon=$id" "$f"
}
metadata() {
  local f="$root/usr/share/metainfo/$id.metainfo.xml"
  appstreamcli validate --no-net "$f" || return 1
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$f" &&
    grep -q "<release version=\"$version\"" "$f"
}
icons() {
  local dir="$root/usr/share/icons/hicolor"
  [[ -s "$dir/scalable/apps/$id.svg" ]] || { echo "no SVG icon"; return 1; }
  for size in 16 24 32 48 64 128 256 512; do
    local png="$dir/${size}x${size}/apps/$id.png"
    file "$png" | grep -q "PNG image data, $size x $size," || { echo "bad $png: $(file "$png")"; return 1; }
  done
}
depends() {
  local d
  d=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libcurl4 libsecret-1-0 libwebkit2gtk-4.1-0 libgtk-3-0; do
    [[ "$d" == *"$lib "* ]] || { echo "Depends lacks $lib: $d"; return 1; }
  done
}
no_lintian_errors() {
  local out
  out=$(lintian --no-tag-display-limit "$deb" 2>&1 | grep -v 'running with root privileges')
  echo "$out"
  ! grep -q '^E:' <<<"$out"
}

check "the program is /usr/bin/velloran" owns_bin
check "velloran --version from the unpacked package" runs_version
check "desktop entry" desktop_entry
check "AppStream metadata" metadata
check "icons" icons
check "dependencies from the shared libraries" depends
check "lintian: no errors" no_lintian_errors
echo "package: $passed passed, $failed failed"
((failed == 0))
