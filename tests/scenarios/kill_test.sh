#!/usr/bin/env bash
# Imports, adds and deletes on one home, run in parallel and killed with SIGKILL at random for a
# few seconds; afterwards the database is intact, every operation that reported success is there,
# no import left a temporary container behind, and no key can be exported.
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin kill_test
on_windows && skip "kills processes writing the POSIX layer's database"

make_ca ca
for i in 1 2 3 4; do make_cert "imp$i" ca --serial "a10$i"; done  # imported, never deleted
for i in 1 2 3; do make_cert "del$i" ca --serial "d10$i"; done   # imported first, then deleted
for i in 1 2 3 4 5 6; do make_ca "add$i"; done                   # added to CA
for i in 1 2 3; do import_pfx "del$i" >/dev/null || _fail "del$i imported before the kills"; done

ok="$WORK/succeeded"
: >"$ok"
pfx() { echo "import-pfx $WORK/$1.p12 --store MY --password-file $PFX_PASSWORD_FILE"; }
operation() { # a random operation: its label and its quillcert arguments
  case $((RANDOM % 3)) in
    0) local n=$((RANDOM % 4 + 1)); echo "import imp$n|$(pfx "imp$n")" ;;
    1) local n=$((RANDOM % 6 + 1)); echo "add add$n|add --store CA $WORK/add$n.der" ;;
    2) local n=$((RANDOM % 3 + 1)); echo "delete del$n|delete --store MY --serial d10$n" ;;
  esac
}

kills=0 rounds=0 start=$SECONDS
while [ $((SECONDS - start)) -lt 4 ]; do
  pids=() labels=()
  for _ in 1 2 3 4; do
    IFS='|' read -r label args <<<"$(operation)"
    # shellcheck disable=SC2086
    $QUILLCERT $args >/dev/null 2>&1 &
    pids+=($!) labels+=("$label")
  done
  sleep "0.0$((RANDOM % 10))"
  for i in 0 1 2 3; do
    if [ $((RANDOM % 2)) -eq 0 ] && kill -KILL "${pids[$i]}" 2>/dev/null; then kills=$((kills + 1)); fi
  done
  for i in 0 1 2 3; do
    if wait "${pids[$i]}"; then echo "${labels[$i]}" >>"$ok"; fi
  done
  rounds=$((rounds + 1))
done
echo "$rounds rounds, $kills processes killed, $(wc -l <"$ok") operations reported success"
check "some processes were killed" test "$kills" -gt 0

db="$QUILLMARK_HOME/user.db"
query() { python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for row in db.execute(sys.argv[2]): print(*row)' "$db" "$1"; }
check_eq "the database is intact" "$(query 'PRAGMA integrity_check')" "ok"

$QUILLCERT list --store MY >"$WORK/my.txt" 2>&1 || _fail "list MY"
$QUILLCERT list --store CA >"$WORK/ca.txt" 2>&1 || _fail "list CA"
missing=()
while read -r verb name; do
  case $verb in
    import) serial=$(serial_text "$WORK/$name.pem")
      grep -q "^$serial key=yes" "$WORK/my.txt" || missing+=("$verb $name") ;;
    add) serial=$(serial_text "$WORK/$name.pem")
      grep -q "^$serial " "$WORK/ca.txt" || missing+=("$verb $name") ;;
    delete) serial=$(serial_text "$WORK/$name.pem")
      grep -q "^$serial " "$WORK/my.txt" && missing+=("$verb $name") ;;
  esac
done < <(sort -u "$ok")
check_eq "every operation that reported success holds" "${missing[*]}" ""
check_eq "no temporary container is left" \
  "$(query "SELECT name FROM key_containers WHERE name LIKE '{%'")" ""
check_eq "no key can be exported" "$(query 'SELECT count(*) FROM container_keys WHERE exportable')" "0"
quill_end
