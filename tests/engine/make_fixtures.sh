#!/usr/bin/env bash
# Makes the certificates of the engine tests with the openssl command: two RSA CAs, users issued
# by them (one expired), certificates with odd and over-long serial numbers, and an SM2 CA and user.
# Usage: make_fixtures.sh OUTDIR. Serial numbers are random per build, so test programs sharing
# one Wine prefix never collide; each serial's text is written beside its certificate.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scenarios/lib.sh"

out=$1
rm -rf "$out.tmp" && mkdir -p "$out.tmp"
WORK=$(cd "$out.tmp" && pwd)
PFX_PASSWORD_FILE="$WORK/pfx.pass"
printf 'quill-test' >"$PFX_PASSWORD_FILE"

rnd() { openssl rand -hex "$1"; }

make_ca ca rsa
make_ca other rsa
# Its serial text starts with "0": script may name it by the odd-length rest.
make_cert alice ca rsa --serial "0$(rnd 8 | cut -c2-)"
make_cert expired ca rsa --expired --serial "1$(rnd 8 | cut -c2-)"
make_cert stranger other rsa --serial "2$(rnd 8 | cut -c2-)"
make_cert serial40 ca rsa --serial "3$(rnd 40 | cut -c2-)"
make_cert serial41 ca rsa --serial "4$(rnd 41 | cut -c2-)"
make_ca sm2ca sm2
make_cert sm2alice sm2ca sm2 --serial "5$(rnd 8 | cut -c2-)"

for c in ca other alice expired stranger serial40 serial41 sm2ca sm2alice; do
  serial_text "$WORK/$c.pem" >"$WORK/$c.serial"
  cert_base64 "$WORK/$c.pem" >"$WORK/$c.b64"
  public_key "$WORK/$c.pem" "$WORK/$c.pub.pem"
done
rm -f "$WORK"/*.csr
rm -rf "$WORK"/*.cadb
date >"$WORK/stamp"
rm -rf "$out" && mv "$WORK" "$out"
