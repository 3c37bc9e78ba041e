#!/usr/bin/env bash
# Puts a throw-away test PKI into the demo's store: a test CA for RSA and one for SM2, and a user
# certificate of each with its key (RSA in "MY" with the Enhanced provider, SM2 in "ORVEN" with the
# SM2 provider), made with the openssl command and imported with quillcert. The serial numbers go
# into $HOME_DIR/demo-certs.json, which demo_signing.js reads.
# Usage: QUILLMARK_HOME=DIR QUILLCERT=PROGRAM examples/setup.sh DIR   (./quill demo runs it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/scenarios/lib.sh"

home=${1:-${QUILLMARK_HOME:?QUILLMARK_HOME is not set}}
WORK="$home/demo-pki"
mkdir -p "$WORK"
chmod 700 "$WORK"
PFX_PASSWORD_FILE="$WORK/pfx.pass"
openssl rand -hex 12 >"$PFX_PASSWORD_FILE"

make_ca demo-rsa-ca rsa
make_cert demo-alice demo-rsa-ca rsa --cn "Alice Demo"
make_ca demo-sm2-ca sm2
make_cert demo-wei demo-sm2-ca sm2 --cn "Zhang Wei Demo"

import_pfx demo-alice MY >/dev/null
import_pfx demo-wei ORVEN "$SM2_PROVIDER" >/dev/null
add_cert CA "$WORK/demo-rsa-ca.der" >/dev/null
add_cert CA "$WORK/demo-sm2-ca.der" >/dev/null

entry() { # name ca
  printf '{"serial": "%s", "ca": "%s", "cert": "%s"}' "$(serial_text "$WORK/$1.pem")" \
    "$(serial_text "$WORK/$2.pem")" "$(cert_base64 "$WORK/$1.pem")"
}
printf '{"rsa": %s, "sm2": %s}\n' "$(entry demo-alice demo-rsa-ca)" "$(entry demo-wei demo-sm2-ca)" \
  >"$home/demo-certs.json"
# The keys live in the store now; their files and the PKCS#12 password are not needed.
rm -rf "$WORK"
echo "demo store ready: RSA and SM2 test certificates in $home"
