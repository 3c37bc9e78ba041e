#!/usr/bin/env bash
# The bank's CA for the enrollment part of the demo (examples/demo_enroll.js), a throw-away test
# CA. ./quill demo runs "prepare" (which makes the CA) before the page and "serve" beside it: serve
# waits for the page's request, issues it with openssl ca into HOME/demo-enroll, and once
# the page has signed with the new certificate, verifies the signature with openssl.
# Usage: examples/enroll_ca.sh prepare|serve HOME
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/scenarios/lib.sh"
mode=$1 home=$2
dir="$home/demo-enroll"
WORK="$dir"

if [ "$mode" = prepare ]; then
  mkdir -p "$dir" && chmod 700 "$dir" || exit 0
  make_ca demo-enroll-ca rsa >/dev/null 2>&1 || exit 0  # no CA: the page skips the part
  : >"$dir/ready"
  exit 0
fi
[ -f "$dir/ready" ] || exit 0

wait_for() { # file seconds
  local n=0
  while [ ! -e "$1" ] && [ $n -lt $(($2 * 10)) ]; do sleep 0.1; n=$((n + 1)); done
  [ -e "$1" ]
}

wait_for "$dir/req" 120 || exit 0
sleep 0.2  # the page writes the request in one call; give it time to finish
[ -s "$dir/req" ] || { : >"$dir/cert.done"; exit 0; }
db="$dir/ca"
mkdir -p "$db" && : >"$db/index.txt" && openssl rand -hex 8 | sed 's/^./5/' >"$db/serial"
cat >"$db/ca.cnf" <<CNF
[ca]
default_ca = demo_ca
[demo_ca]
database = $db/index.txt
serial = $db/serial
new_certs_dir = $db
default_md = sha256
default_days = 30
policy = demo_policy
unique_subject = no
copy_extensions = none
x509_extensions = demo_ext
[demo_policy]
commonName = supplied
organizationName = optional
[demo_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
keyUsage = critical,digitalSignature
CNF
base64 -d "$dir/req" | openssl req -inform DER -out "$dir/req.pem" 2>/dev/null
openssl ca -batch -notext -config "$db/ca.cnf" -cert "$WORK/demo-enroll-ca.pem" \
  -keyfile "$WORK/demo-enroll-ca.key" -in "$dir/req.pem" -out "$dir/cert.pem" >"$dir/ca.log" 2>&1
openssl x509 -in "$dir/cert.pem" -outform DER | base64 -w 64 >"$dir/cert"
serial_text "$dir/cert.pem" | tr -d '\n' >"$dir/serial"
: >"$dir/cert.done"

wait_for "$dir/signature" 120 || exit 0
sleep 0.2
text=$(cat "$dir/signature")
sig=$(signature_part "$text") || { echo "  demo CA: no signature text to check"; exit 0; }
hex_to_file "$sig" "$dir/signature.bin"
printf '%s' 'Signed with a certificate enrolled a moment ago' >"$dir/data.txt"
openssl x509 -in "$dir/cert.pem" -noout -pubkey >"$dir/user.pub"
printf '  demo CA: openssl checks the signature: %s\n' \
  "$(openssl dgst -sha1 -verify "$dir/user.pub" -signature "$dir/signature.bin" "$dir/data.txt" 2>&1)"
