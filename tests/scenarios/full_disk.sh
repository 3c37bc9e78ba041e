#!/usr/bin/env bash
# Imports on a full disk: PKCS#12 files imported into a home on a small tmpfs (mounted in a private
# mount namespace) that is full, each tried again with a little more room until it goes through. A
# failed import leaves nothing of itself: every container in the database belongs to an import
# that went through, and MY holds only their certificates.
set -u
. "${QUILL_LIB:?}"
on_windows && skip "the file system of the user's database is the layer's (Linux build)"
if [ -z "${QUILL_FULL_DISK_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root to mount a small tmpfs in a private mount namespace"
  command -v sqlite3 >/dev/null || skip "needs the sqlite3 program to look into the database"
  unshare -m true 2>/dev/null || skip "unshare -m is not allowed here"
  QUILL_FULL_DISK_INSIDE=1 exec unshare -m bash "$0" "$@"
fi
quill_begin full_disk

make_ca bank rsa
count=4
for i in $(seq 1 $count); do make_cert "u$i" bank --cn "User $i" --serial "0$i"; done

disk="$WORK/disk"
mkdir -m 700 "$disk"
mount -t tmpfs -o size=2m,mode=700 quill-full "$disk" || skip "cannot mount a tmpfs"
export QUILLMARK_HOME="$disk/home"
mkdir -m 700 "$QUILLMARK_HOME"
db="$QUILLMARK_HOME/user.db"

# What the database holds: the containers that have a key, those without one, MY's certificates.
containers() { sqlite3 -readonly "$db" "SELECT k.name FROM key_containers k JOIN container_keys c ON c.container_id = k.id ORDER BY k.name" 2>&1; }
empty_containers() { sqlite3 -readonly "$db" "SELECT count(*) FROM key_containers WHERE id NOT IN (SELECT container_id FROM container_keys)" 2>&1; }
in_my() { sqlite3 -readonly "$db" "SELECT count(*) FROM cert_store_certs WHERE lower(store) = 'my'" 2>&1; }
imported_containers() { for i in "$@"; do grep -o 'quillcert-[0-9a-f]*' "$WORK/out.$i"; done | sort; }

# The first import makes the tables; then the disk is filled, and each import is tried with a
# little more room each time, so that each of its steps is in turn the one that finds the disk
# full.
check "the first import" $QUILLCERT import-pfx --password-file "$PFX_PASSWORD_FILE" "$WORK/u1.p12"
cp "$WORK/check.log" "$WORK/out.1"
dd if=/dev/zero of="$disk/filler" bs=4k >/dev/null 2>&1
ok=(1) failures=0 wrong=()
for i in $(seq 2 $count); do
  tries=0
  until $QUILLCERT import-pfx --password-file "$PFX_PASSWORD_FILE" "$WORK/u$i.p12" >"$WORK/out.$i" 2>&1; do
    failures=$((failures + 1)) tries=$((tries + 1))
    grep -q "enough space" "$WORK/out.$i" || wrong+=("import $i failed otherwise: $(cat "$WORK/out.$i")")
    grep -q "left behind" "$WORK/out.$i" && wrong+=("import $i: $(cat "$WORK/out.$i")")
    [ "$(containers)" = "$(imported_containers "${ok[@]}")" ] ||
      wrong+=("after failure $tries of import $i the containers with keys are: $(containers | tr '\n' ' ')")
    [ "$(empty_containers)" = 0 ] || wrong+=("after failure $tries of import $i: containers without a key")
    [ "$(in_my)" = ${#ok[@]} ] || wrong+=("after failure $tries of import $i MY holds $(in_my) certificates")
    [ $tries -lt 60 ] || break
    truncate -s -8K "$disk/filler"
  done
  ok+=("$i")
done
echo "    $failures imports failed on the full disk before they went through"
check_eq "imports failed on the full disk" "$([ $failures -gt $((count - 1)) ] && echo yes)" yes
check_eq "a failed import leaves nothing of itself" "$(printf '%s\n' "${wrong[@]}" | head -n 5)" ""
check_eq "then every import has its container" "$(containers)" "$(imported_containers $(seq 1 $count))"
check_eq "and MY every certificate" "$(in_my)" "$count"
umount "$disk"
quill_end
