#!/usr/bin/env bash
# The Windows installers as a user gets them, under Wine: built by packaging/msi/build-msi.sh
# from the Windows tree and signed with a certificate made here for the run, checked with
# osslsigncode, then installed and uninstalled once per scope (per machine, per user) with
# msiexec. After the install the files, the registry values and the installed module (loaded by
# the installed quillhost.exe) are checked; after the uninstall nothing of it may be left.
#   tests/package/msi_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
build=$(realpath "$1")
top=$(cd "$(dirname "$0")/../.." && pwd)
for tool in wine wixl osslsigncode openssl node; do
  command -v "$tool" >/dev/null || { echo "msi: $tool is missing"; echo "RESULT msi 0 1 0"; exit 1; }
done
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
passed=0; failed=0
check() { # name, command...
  local name=$1; shift
  if "$@" >"$work/out.txt" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
  else failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out.txt" | tail -n 30; fi
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
bin=$build/bin

# A throw-away code-signing certificate, never kept.
openssl req -x509 -newkey rsa:3072 -nodes -keyout "$work/cs.key" -out "$work/cs.pem" -days 2 \
  -subj "/CN=Quillmark test signing" -addext keyUsage=critical,digitalSignature \
  -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
mkdir -p "$work/out"
check "the installers build, signed" env QUILL_SIGN_CERT="$work/cs.pem" QUILL_SIGN_KEY="$work/cs.key" \
  bash "$top/packaging/msi/build-msi.sh" "$work/out" "$version" "$build/packaging/stage" \
  "$bin/rizezuvired-orven_x64.dll" "$bin/quillmark-bridge.exe" "$bin/quillcert.exe" "$bin/quillhost.exe"
machine=$work/out/quillmark-$version-machine.msi user=$work/out/quillmark-$version-user.msi
for f in "$machine" "$user"; do
  [ -f "$f" ] && echo "figure: installer size: $(stat -c %s "$f") bytes ($(basename "$f"))"
done

verified() { osslsigncode verify -CAfile "$work/cs.pem" -in "$1" | grep -q 'Signature verification: ok'; }
all_signed() {
  local f
  for f in "$machine" "$user" "$work"/out/files/*.dll "$work"/out/files/*.exe; do
    verified "$f" || { echo "not verified: $f"; return 1; }
  done
}
check "osslsigncode verifies the installers, the module and the programs" all_signed
# An installer's signature covers its streams, not the compound file around them: free sectors
# and the slack after a stream's last byte are not hashed, so a byte changed at an arbitrary
# offset may change nothing signed. The byte changed is the first of the module's file name in
# the string pool, which every installer holds and the signature covers.
tampered() {
  local at
  at=$(grep -obUa 'rizezuvired-orven_x64.dll' "$machine" | head -n1 | cut -d: -f1)
  [ -n "$at" ] || { echo "the module's file name is not in $machine"; return 1; }
  cp "$machine" "$work/tampered.msi"
  printf 'X' | dd of="$work/tampered.msi" bs=1 seek="$at" conv=notrunc 2>/dev/null
  cmp -s "$machine" "$work/tampered.msi" && { echo "no byte changed"; return 1; }
  ! verified "$work/tampered.msi"
}
check "a changed byte fails the verification" tampered

# A prefix of its own (a copy of the suite's template when there is one).
if [ -n "${QUILL_WINE_TEMPLATE:-}" ] && [ -d "$QUILL_WINE_TEMPLATE" ]; then
  cp -a "$QUILL_WINE_TEMPLATE" "$WINEPREFIX"
else
  wineboot -i >/dev/null 2>&1; wineserver -w
fi

# A registry query that a busy machine leaves unanswered is asked again a few times.
reg_value() { # key [value name]
  local out i
  for i in 1 2 3; do
    if [ -n "${2:-}" ]; then out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r')
    else out=$(wine reg query "$1" /ve 2>/dev/null | tr -d '\r'); fi
    [ -n "$out" ] && break
  done
  printf '%s\n' "$out" | grep -o 'REG_SZ.*' | sed 's/^REG_SZ[[:space:]]*//'
}
key_gone() { ! wine reg query "$1" >/dev/null 2>&1; }
page=$work/page.js
cat >"$page" <<'PAGE'
var p = embed("application/x-vnd-velt-quillmark-orven");
print("version=" + p.getVersion());
destroy(p);
PAGE

roundtrip() { # scope msi root
  local scope=$1 msi=$2 root=$3 dir plugin="$3\\Software\\MozillaPlugins\\@quillmark/rizezuvired-orven"
  check "$scope: msiexec /i installs" sh -c "wine msiexec /i '$(winepath -w "$msi")' /qn && wineserver -w"
  dir=$(dirname "$(find "$WINEPREFIX/drive_c" -path '*/Quillmark/rizezuvired-orven_x64.dll' | head -n1)")
  local win_dir
  win_dir=$(winepath -w "$dir" 2>/dev/null)
  installed() {
    local f
    for f in rizezuvired-orven_x64.dll quillmark-bridge.exe quillcert.exe quillhost.exe \
      quillmark.bridge-chromium.json quillmark.bridge-firefox.json extension/chromium/manifest.json \
      extension/quillmark-bridge@quillmark.xpi; do
      [ -f "$dir/$f" ] || { echo "missing: $f in $dir"; return 1; }
    done
  }
  check "$scope: the files are installed" installed
  case $scope in machine) check "$scope: into Program Files" sh -c "case '$dir' in *'/Program Files/Quillmark') ;; *) echo '$dir'; exit 1;; esac" ;;
    user) check "$scope: into the user's local programs" sh -c "case '$dir' in */AppData/Local/Programs/Quillmark) ;; *) echo '$dir'; exit 1;; esac" ;;
  esac
  plugin_values() {
    local got
    got=$(reg_value "$plugin" Path)
    [ "${got,,}" = "${win_dir,,}\\rizezuvired-orven_x64.dll" ] || { echo "Path: $got"; return 1; }
    [ "$(reg_value "$plugin" Version)" = "$version" ] || { echo "Version: $(reg_value "$plugin" Version)"; return 1; }
    [ -n "$(reg_value "$plugin" Description)" ] && [ "$(reg_value "$plugin" ProductName)" = Quillmark ] || return 1
    [ -n "$(reg_value "$plugin\\MimeTypes\\application/x-vnd-velt-quillmark-orven" Description)" ]
  }
  check "$scope: $root MozillaPlugins names the installed module" plugin_values
  hosts() {
    local key family got
    for key in 'Chromium' 'Google\Chrome' 'Microsoft\Edge' 'Mozilla'; do
      family=chromium; [ "$key" = Mozilla ] && family=firefox
      got=$(reg_value "$root\\Software\\$key\\NativeMessagingHosts\\quillmark.bridge")
      [ "${got,,}" = "${win_dir,,}\\quillmark.bridge-$family.json" ] || { echo "$key: $got"; return 1; }
    done
    node -e "const m = require('$dir/quillmark.bridge-chromium.json');
      if (m.path !== 'quillmark-bridge.exe' || !/^chrome-extension:\/\/[a-p]{32}\/$/.test(m.allowed_origins[0])) process.exit(1)"
  }
  check "$scope: native messaging hosts of Chromium, Chrome, Edge and Firefox" hosts
  doctor_sees_it() {
    wine "$dir/quillcert.exe" doctor 2>&1 | tr -d '\r' >"$work/doctor.txt"
    cat "$work/doctor.txt"
    grep -q '^ok  *module: .*version ' "$work/doctor.txt" || return 1
    local b
    for b in Chromium Chrome Edge Firefox; do
      grep -q "^ok  *browser $b: manifest " "$work/doctor.txt" || return 1
    done
  }
  check "$scope: the installed quillcert.exe doctor finds the module and every browser's host" doctor_sees_it
  check "$scope: the installed module is signed" verified "$dir/rizezuvired-orven_x64.dll"
  check "$scope: the installed quillhost.exe loads the installed module" sh -c \
    "wine '$dir/quillhost.exe' '$(winepath -w "$page")' | tr -d '\r' | grep -q '^version=.'"
  check "$scope: msiexec /x uninstalls" sh -c "wine msiexec /x '$(winepath -w "$msi")' /qn && wineserver -w"
  nothing_left() {
    [ ! -e "$dir" ] || { echo "left: $(find "$dir")"; return 1; }
    key_gone "$root\\Software\\MozillaPlugins" || { echo "left: MozillaPlugins"; return 1; }
    local key
    for key in 'Chromium' 'Google\Chrome' 'Microsoft\Edge' 'Mozilla'; do
      key_gone "$root\\Software\\$key\\NativeMessagingHosts\\quillmark.bridge" || { echo "left: $key"; return 1; }
    done
    ! wine uninstaller --list 2>/dev/null | grep -q Quillmark || { echo "still listed as installed"; return 1; }
  }
  check "$scope: nothing is left after the uninstall" nothing_left
}
roundtrip machine "$machine" HKLM
roundtrip user "$user" HKCU
echo "msi: $passed passed, $failed failed"
echo "RESULT msi $passed $failed 0"
[ "$failed" -eq 0 ]
