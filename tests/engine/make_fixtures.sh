#!/usr/bin/env bash
# Makes the certificates of the engine tests with the openssl command: two RSA CAs, users issued
# by them (one expired), certificates with odd and over-long serial numbers, and an SM2 CA and user.
# Usage: make_fixtures.sh OUTDIR. Serial numbers are random per build, so test programs sharing
# one Wine prefix never collide; each serial's text is written beside its certificate.
set -euo pipefail
umask 077  # the keys are test keys, but keys all the same
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scenarios/lib.sh"

out=$1
rm -rf "$out.tmp" && mkdir -p "$out.tmp"
WORK=$(cd "$out.tmp" && pwd)
PFX_PASSWORD_FILE="$WORK/pfx.pass"
printf 'quill-test' >"$PFX_PASSWORD_FILE"

rnd() { openssl rand -hex "$1"; }

# One set per test program: programs sharing a Wine prefix never touch each other's certificates.
for set in properties signing pkcs7; do
  make_ca ${set}_ca rsa
  make_ca ${set}_other rsa
  # Its serial text starts with "0": script may name it by the odd-length rest. (The next digit
  # is not 0, or DER's shortest form would drop the whole leading byte.)
  alice_serial="0$(rnd 8 | cut -c2- | sed 's/^0/1/')"
  make_cert ${set}_alice ${set}_ca rsa --serial "$alice_serial"
  # Another CA's certificate with the same serial number, and a key of its own.
  make_cert ${set}_twin ${set}_other rsa --serial "$alice_serial"
  make_cert ${set}_expired ${set}_ca rsa --expired --serial "1$(rnd 8 | cut -c2-)"
  make_cert ${set}_stranger ${set}_other rsa --serial "2$(rnd 8 | cut -c2-)"
  make_cert ${set}_serial40 ${set}_ca rsa --serial "3$(rnd 40 | cut -c2-)"
  make_cert ${set}_serial41 ${set}_ca rsa --serial "4$(rnd 41 | cut -c2-)"
  make_ca ${set}_sm2ca sm2
  make_cert ${set}_sm2alice ${set}_sm2ca sm2 --serial "5$(rnd 8 | cut -c2-)"
done

for pem in "$WORK"/*.pem; do
  case "$pem" in *.pub.pem) continue ;; esac
  c=${pem%.pem}
  serial_text "$pem" >"$c.serial"
  cert_base64 "$pem" >"$c.b64"
  public_key "$pem" "$c.pub.pem"
done
rm -f "$WORK"/*.csr
rm -rf "$WORK"/*.cadb
date >"$WORK/stamp"
rm -rf "$out" && mv "$WORK" "$out"
