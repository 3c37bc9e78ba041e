#!/usr/bin/env bash
# quillcert keys and delete: a certificate's key container goes with it unless --keep-key, a key
# that another certificate still names is refused unless told (--keep-key, --force), nothing is
# half done on a refusal, and keys lists each container with the certificates that use it.
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin manage_keys

make_ca keysca
for who in alice bob carol; do make_cert "$who" keysca; done
q() { $QUILLCERT "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
status() { "$@" >/dev/null 2>&1; echo $?; }
has_container() { q keys | grep -qx "  $1"; }
lacks_container() { ! has_container "$1"; }
keyless_listed() { q keys | grep -A1 -x "  $1" | grep -q 'no certificate'; }
in_store() { q list --store "$1" | grep -q "^$2 "; }
# Wine's RSA providers share one set of containers, so a deletion names its provider.
kdel() { q keys --delete "$@" --provider "$RSA_PROVIDER"; }
pfx() { $QUILLCERT import-pfx "$WORK/$1.p12" --password-file "$PFX_PASSWORD_FILE" "${@:2}" >/dev/null 2>&1; }

alice=$(serial_text "$WORK/alice.pem") bob=$(serial_text "$WORK/bob.pem") carol=$(serial_text "$WORK/carol.pem")
# Alice's certificate in two stores over one container; Bob's and Carol's alone.
pfx alice --container shared
pfx alice --store Trust --container shared
pfx bob --container bobkey
pfx carol --container carolkey

listing=$(q keys)
check "keys lists a container with both certificates that use it" \
  sh -c "printf '%s\n' \"\$1\" | grep -A2 -x '  shared' | grep -q 'certificate $alice in MY' &&
         printf '%s\n' \"\$1\" | grep -A2 -x '  shared' | grep -q 'certificate $alice in Trust'" _ "$listing"

# Refusals change nothing.
check_eq "keys --delete refuses a key a certificate uses" "$(status kdel bobkey)" 7
check "the refused key is still there" has_container bobkey
check_eq "delete refuses while another store's certificate names the key" \
  "$(status q delete --store MY --serial "$alice")" 7
check "the refused delete left the certificate" in_store MY "$alice"
check "and its key" has_container shared

# Told what to do.
check_eq "delete --keep-key takes only the certificate" "$(status q delete --store MY --serial "$alice" --keep-key)" 0
check "the key stays for the other certificate" has_container shared
check_eq "the last certificate's delete takes its key with it" "$(status q delete --store Trust --serial "$alice")" 0
check "the key is gone" lacks_container shared
check_eq "a plain delete takes the certificate and its key" "$(status q delete --store MY --serial "$bob")" 0
check "bob's key is gone" lacks_container bobkey

# A key left without a certificate is listed as such and deleted by name.
check_eq "delete --keep-key" "$(status q delete --store MY --serial "$carol" --keep-key)" 0
check "keys shows the key without a certificate" keyless_listed carolkey
check_eq "keys --delete removes it" "$(status kdel carolkey)" 0
check_eq "keys --delete of an unknown container" "$(status kdel carolkey)" 6

# --force deletes a key in use (the certificate stays, without a working key).
pfx bob --container forced
check_eq "keys --delete --force" "$(status kdel forced --force)" 0
check "the certificate is left" in_store MY "$bob"
check "the key is gone after --force" lacks_container forced
quill_end
