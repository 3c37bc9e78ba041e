#!/usr/bin/env bash
# The Debian package made by `./quill package`, as a user gets it: installed with dpkg, used from
# the installed files only (quillcert, quillhost and the module they find beside them), and
# removed again without leaving its files behind.
#   tests/package/roundtrip.sh PACKAGE.deb
set -uo pipefail
deb=$1
passed=0; failed=0
check() { # name, command...
  local name=$1; shift
  if "$@" >"$work/out.txt" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
  else failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out.txt"; fi
}
if [ "$(id -u)" -ne 0 ]; then echo "package: skipped, dpkg needs root"; echo "RESULT package 0 0 1"; exit 0; fi
# One round trip at a time on a machine: another checkout's test run installs the same package.
if [ -z "${QUILL_PACKAGE_LOCKED:-}" ]; then
  exec env QUILL_PACKAGE_LOCKED=1 flock -w 600 /tmp/quillmark-package.lock "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check "dpkg installs the package" dpkg -i "$deb"
check "quillcert --version" sh -c '/usr/bin/quillcert --version | grep -qx "quillcert [0-9.]*"'
check "the manual pages are installed" test -f /usr/share/man/man1/quillcert.1 -a -f /usr/share/man/man1/quillhost.1
check "the module lives beside the commands" test -f /usr/lib/quillmark/rizezuvired-orven_x64.so

# A page run by the installed host against the installed module, over a user database that the
# installed quillcert set up.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 30 \
  -subj "/CN=Package Test CA" >/dev/null 2>&1
cat >"$work/page.js" <<'PAGE'
var p = embed("application/x-vnd-velt-quillmark-orven");
print("version=" + p.getVersion());
destroy(p);
PAGE
export QUILLMARK_HOME="$work/home"
# The bridge a browser would start: its first frame, unasked, names its version.
first_frame() {
  /usr/lib/quillmark/quillmark-bridge chrome-extension://aheclcmijcpgdmhbpodchgfnahmmolpm/ </dev/null |
    tail -c +5 | grep -q '"version"'
}
check "the browsers' manifests name the installed bridge" sh -c \
  'for f in /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts; do grep -q "\"path\": \"/usr/lib/quillmark/quillmark-bridge\"" "$f/quillmark.bridge.json" || exit 1; done'
check "the installed bridge answers with its version" first_frame
check "quillcert adds a certificate" /usr/bin/quillcert add --store Root "$work/ca.pem"
check "quillhost runs a page against the installed module" \
  sh -c "cd / && /usr/bin/quillhost '$work/page.js' | grep -q '^version=.'"
check "dpkg removes the package" dpkg -r quillmark
check "no installed file is left" sh -c '! test -e /usr/bin/quillcert && ! test -e /usr/lib/quillmark && ! test -e /etc/chromium/native-messaging-hosts/quillmark.bridge.json'
echo "package: $passed passed, $failed failed"
echo "RESULT package $passed $failed 0"
[ "$failed" -eq 0 ]
