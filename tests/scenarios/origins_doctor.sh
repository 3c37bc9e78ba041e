#!/usr/bin/env bash
# quillcert origins writes only origins the bridge serves, canonical, into a private list and
# keeps the list's other lines; quillcert doctor names what is broken on the line of its check,
# with a fix, in words and in JSON, and exits with the worst line.
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin origins_doctor
on_linux || skip "the folder, pinentry and browser checks are the Linux system's"

list=$QUILLMARK_HOME/allowed-origins
q() { $QUILLCERT "$@" 2>&1; }
status() { "$@" >/dev/null 2>&1; echo $?; }

# The list does not exist yet: the first add makes it, private.
rm -rf "$QUILLMARK_HOME"
check_eq "add makes the list" "$(status q origins add https://Bank.Example:443/)" 0
check_eq "the folder is private" "$(stat -c %a "$QUILLMARK_HOME")" 700
check_eq "the list is private" "$(stat -c %a "$list")" 600
while read -r given want; do
  check_eq "add $given" "$(q origins add "$given")" "allowed $want (in $list)"
done <<'CASES'
https://pay.example:8443 https://pay.example:8443
http://127.0.0.1:8080 http://127.0.0.1:8080
HTTPS://[::1]:9443 https://[::1]:9443
CASES
before=$(cat "$list")
for bad in http://bank.example https://bank.example/login ftp://bank.example https:// \
  https://bank.example:99999 "https://bank example" "https://bank.example:"; do
  check_eq "add refuses \"$bad\"" "$(status q origins add "$bad")" 2
done
check_eq "refused adds leave the list as it was" "$(cat "$list")" "$before"
check "add of an origin already there says so" sh -c "$QUILLCERT origins add https://bank.example | grep -q 'already allowed'"
check_eq "the list holds each origin once, canonical" "$(grep -v '^#' "$list")" \
  "$(printf '%s\n' https://bank.example https://pay.example:8443 http://127.0.0.1:8080 'https://[::1]:9443')"

# remove keeps the comments and every other line.
printf '# the bank of my employer\n' >>"$list"
check_eq "remove takes one origin" "$(status q origins remove HTTPS://PAY.EXAMPLE:8443)" 0
check "the other lines stay" sh -c "grep -qx '# the bank of my employer' '$list' && grep -qx https://bank.example '$list' && ! grep -q pay.example '$list'"
check_eq "removing what is not there" "$(status q origins remove https://pay.example:8443)" 6
check "list shows the user's origins" sh -c "$QUILLCERT origins list | grep -qx '  https://bank.example'"

# doctor on a working folder: its own lines are ok.
doctor() { $QUILLCERT doctor "$@" 2>/dev/null; }
line() { doctor | grep -E "^[a-z]+ +$1:" | awk '{print $1}'; }
check_eq "module ok" "$(line module)" ok
check_eq "home ok" "$(line home)" ok
check_eq "stores ok" "$(line stores)" ok
check_eq "allow-list ok" "$(line allow-list)" ok

# Broken setups, each shown on its own line as a failure with a fix.
printf 'bank.example\n' >>"$list"
check_eq "an invalid allow-list line is a failure" "$(line allow-list)" failure
check "the failure names the line and says what to do" sh -c \
  "$QUILLCERT doctor 2>/dev/null | grep -A1 '^failure *allow-list:' | grep -q 'line 6 \"bank.example\"' &&
   $QUILLCERT doctor 2>/dev/null | grep -A1 '^failure *allow-list:' | grep -q '^ *fix: '"
check_eq "the exit status is the worst line's" "$(status doctor)" 9
sed -i '$d' "$list"
chmod 666 "$list"
check_eq "a list others may change is a failure: the bridge does not read it" "$(line allow-list)" failure
chmod 600 "$list"
check_eq "a list that is this user's alone is read again" "$(line allow-list)" ok
chmod 755 "$QUILLMARK_HOME"
check_eq "a folder others can read is a failure" "$(line home)" failure
chmod 700 "$QUILLMARK_HOME"
check_eq "a missing pinentry is a failure" \
  "$(QUILLMARK_PINENTRY=/nonexistent/pinentry $QUILLCERT doctor 2>/dev/null | grep -E '^[a-z]+ +pinentry:' | awk '{print $1}')" failure
check_eq "a pinentry that only knows terminals is a warning" \
  "$(QUILLMARK_PINENTRY=/usr/bin/pinentry-curses $QUILLCERT doctor 2>/dev/null | grep -E '^[a-z]+ +pinentry:' | awk '{print $1}')" warning
# (the database keeps a write-ahead log beside it: the damage is to both)
head -c 8192 /dev/urandom >"$QUILLMARK_HOME/user.db"
rm -f "$QUILLMARK_HOME/user.db-wal" "$QUILLMARK_HOME/user.db-shm"
check_eq "a damaged database is a failure" "$(line home)" failure
rm -f "$QUILLMARK_HOME/user.db"
json_ok() {
  doctor --json | node -e "
    const j = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    const worst = ['ok', 'warning', 'failure'][Math.max(...j.checks.map((c) => ['ok', 'warning', 'failure'].indexOf(c.status)))];
    const names = j.checks.map((c) => c.check);
    for (const want of ['module', 'home', 'stores', 'keyring', 'pinentry', 'allow-list', 'USB-key providers', 'token devices'])
      if (!names.includes(want)) { console.log('no ' + want); process.exit(1); }
    if (j.worst !== worst || j.checks.some((c) => c.status !== 'ok' && !c.fix)) process.exit(1);"
}
check "--json: every check, a fix on every line that is not ok, the worst named" json_ok
quill_end
