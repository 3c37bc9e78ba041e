#!/usr/bin/env bash
# Run by roundtrip.sh as root inside the throw-away root: the package's life from install to
# purge, with the browsers and a first signature in between. Prints "inside: N passed, M failed".
#   inside.sh DIR   (DIR holds this.deb, next.deb and next-version)
set -uo pipefail
dir=$1
passed=0; failed=0
check() { # name, command...
  local name=$1; shift
  if "$@" >"$dir/out.txt" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
  else failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$dir/out.txt" | tail -n 30; fi
}
now_ms() { date +%s%3N; }
lib=/usr/lib/quillmark
host=quillmark.bridge
etc_manifests=(/etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts
  /etc/opt/edge/native-messaging-hosts)
allow=/etc/quillmark/allowed-origins
gecko=quillmark-bridge@quillmark
xpi="/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/$gecko.xpi"

# An administrator's list that was there before the package: dpkg keeps it.
mkdir -p /etc/quillmark
printf '# ours\nhttps://ebank.example\n' >"$allow"

start=$(now_ms)
check "dpkg installs the package over the administrator's list" dpkg -i "$dir/this.deb"
check "the administrator's list is kept" grep -qx 'https://ebank.example' "$allow"
check "every /etc file is a conffile" sh -c \
  "dpkg-query --control-show quillmark conffiles | sort >'$dir/conf' &&
   dpkg -L quillmark | while read -r f; do [ -f \"\$f\" ] && case \$f in /etc/*) echo \"\$f\";; esac; done | sort | diff - '$dir/conf'"
check "the commands and the module are in their places" sh -c \
  "test -x /usr/bin/quillcert -a -x /usr/bin/quillhost -a -x $lib/quillmark-bridge -a -f $lib/rizezuvired-orven_x64.so"
check "a manual page for every command" sh -c \
  'for c in quillcert quillhost quillmark-bridge; do zcat /usr/share/man/man1/$c.1.gz | grep -q "^\.TH" || exit 1; done'
check "the page library is under /usr/share" test -s /usr/share/javascript/quillmark/quillmark.js

# One extension id: the unpacked extension's key, the Chromium-family manifests, and (when the
# packager gave a key) the file that names the .crx for Chrome and Edge.
id_of_key() {
  node -e "const c = require('crypto'); const m = require('/usr/share/chromium/extensions/quillmark/manifest.json');
    const h = c.createHash('sha256').update(Buffer.from(m.key, 'base64')).digest('hex').slice(0, 32);
    console.log([...h].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join(''));"
}
id=$(id_of_key 2>/dev/null)
manifests_agree() {
  local d
  [ -n "$id" ] || return 1
  for d in "${etc_manifests[@]}"; do
    node -e "const m = require('$d/$host.json');
      if (m.path !== '$lib/quillmark-bridge' || m.allowed_origins.join() !== 'chrome-extension://$id/') process.exit(1);" || return 1
  done
  node -e "const m = require('/usr/lib/mozilla/native-messaging-hosts/$host.json');
    if (m.path !== '$lib/quillmark-bridge' || m.allowed_extensions.join() !== '$gecko') process.exit(1);" || return 1
  for d in google-chrome microsoft-edge; do
    [ ! -d /usr/share/$d/extensions ] || [ -f /usr/share/$d/extensions/$id.json ] || return 1
  done
}
check "the manifests name the installed bridge and the one extension id" manifests_agree
check "the bridge a browser starts answers with its version" sh -c \
  "$lib/quillmark-bridge chrome-extension://$id/ </dev/null | tail -c +5 | grep -q '\"version\"'"

# A first signature from the installed files: a key imported with quillcert, signed by a page
# in quillhost.
first_signature() {
  export QUILLMARK_HOME=/root/quillmark-first
  export QUILLMARK_UNWRAPPED_KEYS=1  # the throw-away root has no keyring
  local k=$dir/first
  mkdir -p "$k" && cd "$k" || return 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
    -subj "/CN=Package Test" 2>/dev/null || return 1
  echo secret >pass
  openssl pkcs12 -export -in cert.pem -inkey key.pem -out user.p12 -passout file:pass || return 1
  quillcert import-pfx user.p12 --password-file pass || return 1
  local serial
  serial=$(openssl x509 -in cert.pem -noout -serial | sed 's/^serial=//' | tr 'A-F' 'a-f' | sed 's/^0*//')
  cat >page.js <<PAGE
var p = embed("application/x-vnd-velt-quillmark-orven");
p.CN = "$serial";
p.SignData = "first signature";
print(p.SignData);
destroy(p);
PAGE
  quillhost page.js | tee sig.txt | grep -q '^UD65001:' || { cat sig.txt; quillcert list; return 1; }
}
check "a first signature with the installed quillcert and quillhost" first_signature
echo "figure: install to first signature: $(($(now_ms) - start)) ms"

# The check-up of the installed package: warnings at worst here (this root has no desktop
# session), and a failure naming the browser once the bridge cannot run. Its output goes to the
# log, as the documentation shows it.
doctor_healthy() {
  quillcert doctor | tee "$dir/doctor.txt"
  local rc=${PIPESTATUS[0]}
  ! grep -q '^failure' "$dir/doctor.txt" && [ "$rc" -le 8 ] &&
    grep -q '^ok  *browser Chromium: manifest /etc/chromium' "$dir/doctor.txt" &&
    grep -q '^ok  *browser Firefox: manifest /usr/lib/mozilla' "$dir/doctor.txt" &&
    grep -q '^ok  *module: /usr/lib/quillmark/rizezuvired-orven_x64.so, version ' "$dir/doctor.txt"
}
check "quillcert doctor on the installed package: no failure" doctor_healthy
sed 's/^/  doctor| /' "$dir/doctor.txt"
doctor_broken() {
  chmod -x $lib/quillmark-bridge
  chmod 755 "$QUILLMARK_HOME"
  cp "$allow" "$dir/allow.kept"
  echo 'ebank.example/login' >>"$allow"
  quillcert doctor >"$dir/doctor-broken.txt"
  local rc=$?
  chmod +x $lib/quillmark-bridge
  chmod 700 "$QUILLMARK_HOME"
  cp "$dir/allow.kept" "$allow"
  [ "$rc" -eq 9 ] && grep -A1 '^failure  *browser Chromium:.*cannot run' "$dir/doctor-broken.txt" | grep -q 'fix:' &&
    grep -q '^failure  *home: .* has mode 755' "$dir/doctor-broken.txt" &&
    grep -q '^failure  *allow-list: .*line [0-9]* "ebank.example/login"' "$dir/doctor-broken.txt"
}
check "quillcert doctor names a bridge that cannot run, an open folder and a bad origin" doctor_broken
doctor_wrong_id() {
  local m=/etc/chromium/native-messaging-hosts/$host.json
  cp "$m" "$dir/manifest.kept"
  sed -i "s#chrome-extension://$id/#chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/#" "$m"
  quillcert doctor >"$dir/doctor-id.txt"
  local rc=$?
  cp "$dir/manifest.kept" "$m"
  cat "$dir/doctor-id.txt"
  [ "$rc" -eq 9 ] && grep -q "^failure  *browser Chromium: .* does not let the installed extension ($id)" "$dir/doctor-id.txt"
}
check "quillcert doctor names a manifest that lets another extension in" doctor_wrong_id
sed 's/^/  doctor-broken| /' "$dir/doctor-broken.txt"

# The browsers on fresh profiles find the extension where the package put it.
chromium_sees_it() {
  local profile=$dir/chromium-profile
  # Debian's wrapper adds the folders of /usr/share/chromium/extensions itself.
  chromium --headless=new --no-sandbox --user-data-dir="$profile" about:blank >"$dir/chromium.log" 2>&1 &
  local pid=$! i
  for i in $(seq 100); do
    [ -d "$profile/Default/Extensions" ] || grep -qs "$id" "$profile/Default/Preferences" "$profile/Default/Secure Preferences" && break
    sleep 0.2
  done
  sleep 1
  kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  # Chromium writes an unpacked extension's settings to one of its two preference files.
  node -e "
    const fs = require('fs');
    for (const f of ['Preferences', 'Secure Preferences']) {
      let p; try { p = JSON.parse(fs.readFileSync('$profile/Default/' + f, 'utf8')); } catch (e) { continue; }
      const e = p.extensions && p.extensions.settings && p.extensions.settings['$id'];
      if (e) { console.log(JSON.stringify({ location: e.location, path: e.path, disable_reasons: e.disable_reasons }));
        process.exit(e.path && e.path.startsWith('/usr/share/chromium/extensions/quillmark') && !(e.disable_reasons || []).length ? 0 : 1); }
    }
    console.log('no settings for $id'); process.exit(1);" || { tail -n 20 "$dir/chromium.log"; return 1; }
}
check "Chromium on a fresh profile loads the extension" chromium_sees_it
firefox_sees_it() {
  local profile=$dir/firefox-profile
  mkdir -p "$profile"
  firefox-esr --headless --no-remote --profile "$profile" about:blank >"$dir/firefox.log" 2>&1 &
  local pid=$! i
  for i in $(seq 150); do
    grep -qs "\"$gecko\"" "$profile/extensions.json" && break
    sleep 0.2
  done
  sleep 1
  kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  node -e "
    const j = JSON.parse(require('fs').readFileSync('$profile/extensions.json', 'utf8'));
    const a = j.addons.find((x) => x.id === '$gecko');
    console.log(JSON.stringify(a && { active: a.active, location: a.location, appDisabled: a.appDisabled }));
    process.exit(a && a.active && !a.appDisabled && a.location === 'app-system-share' ? 0 : 1);" ||
    { tail -n 20 "$dir/firefox.log"; return 1; }
}
check "Firefox ESR on a fresh profile has the add-on active" firefox_sees_it

# Upgrade: the administrator's change survives without a question (stdin at its end).
next=$(cat "$dir/next-version")
check "dpkg upgrades to the next version" sh -c "dpkg -i '$dir/next.deb' </dev/null"
check "the upgrade is installed" sh -c "dpkg-query -W -f='\${Version}' quillmark | grep -qx '$next'"
check "the administrator's list survives the upgrade" grep -qx 'https://ebank.example' "$allow"

check "dpkg removes the package" dpkg -r quillmark
check "the programs, the module and the extension are gone" sh -c \
  "! test -e /usr/bin/quillcert && ! test -e $lib && ! test -e /usr/share/chromium/extensions/quillmark && ! test -e '$xpi'"
check "the conffiles stay after remove" sh -c \
  "test -f $allow -a -f /etc/chromium/native-messaging-hosts/$host.json && dpkg-query -W -f='\${db:Status-Abbrev}' quillmark | grep -q '^rc'"
check "dpkg purges the package" dpkg -P quillmark
check "nothing of it is left under /etc" sh -c \
  "! test -e /etc/quillmark && for d in ${etc_manifests[*]}; do ! test -e \$d/$host.json || exit 1; done"
echo "inside: $passed passed, $failed failed"
