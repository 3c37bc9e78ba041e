#!/usr/bin/env bash
# Makes the certificates and PKCS#12 files of the store, name and message conformance tests and
# writes them as byte arrays into cert_fixtures.h beside this script. The header is committed, so
# both builds (and Wine, which has no openssl command) use the same bytes; run this again only to
# change the fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

sm2opts=(-sm3 -sigopt distid:1234567812345678)
days=36500

# RSA: a CA, a leaf whose serial number has its top bit set, an expired leaf, and a second CA.
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa_ca.key -out rsa_ca.pem -days $days \
  -subj "/C=CN/O=Quill Bank/CN=Quill Test CA" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other_ca.key -out other_ca.pem -days $days \
  -subj "/C=CN/O=Quill Bank/CN=Quill Test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout rsa_leaf.key -out rsa_leaf.csr \
  -subj "/C=CN/O=Quill Bank/OU=Retail/CN=Alice" 2>/dev/null
openssl x509 -req -in rsa_leaf.csr -CA rsa_ca.pem -CAkey rsa_ca.key -set_serial 0x8001fe \
  -days $days -out rsa_leaf.pem 2>/dev/null
openssl pkcs12 -export -in rsa_leaf.pem -inkey rsa_leaf.key -passout pass:quill -out rsa_leaf.p12
# The same in the older form (RC2 and 3DES) that Windows and OpenSSL 1.1 wrote.
openssl pkcs12 -export -legacy -in rsa_leaf.pem -inkey rsa_leaf.key -passout pass:quill \
  -out rsa_leaf_legacy.p12

# The expired leaf needs fixed dates: openssl ca takes them.
mkdir -p ca/newcerts && : > ca/index.txt && echo 1001 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = ca
database = ca/index.txt
new_certs_dir = ca/newcerts
serial = ca/serial
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=Expired" 2>/dev/null
openssl ca -batch -config ca.cnf -cert rsa_ca.pem -keyfile rsa_ca.key -in expired.csr \
  -startdate 20010101000000Z -enddate 20020101000000Z -out expired.pem -notext 2>/dev/null

# SM2: a CA and a leaf, signed with SM3 and the default distinguishing id.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2_ca.key
openssl req -x509 -new -key sm2_ca.key "${sm2opts[@]}" -days $days \
  -subj "/C=CN/O=Quill Bank/CN=Quill SM2 CA" -out sm2_ca.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2_leaf.key
openssl req -new -key sm2_leaf.key "${sm2opts[@]}" -subj "/C=CN/O=Quill Bank/CN=Bob SM2" -out sm2_leaf.csr
openssl x509 -req -in sm2_leaf.csr -CA sm2_ca.pem -CAkey sm2_ca.key "${sm2opts[@]}" \
  -vfyopt distid:1234567812345678 -set_serial 0x0aff -days $days -out sm2_leaf.pem 2>/dev/null
openssl pkcs12 -export -in sm2_leaf.pem -inkey sm2_leaf.key -passout pass:quill -out sm2_leaf.p12

for c in rsa_ca other_ca rsa_leaf expired sm2_ca sm2_leaf; do
  openssl x509 -in $c.pem -outform DER -out $c.der
done

{
  echo "// Test certificates and PKCS#12 files (password \"quill\"), made by cert_fixtures.sh."
  echo "// Fixed bytes of their own, committed for Wine, which has no openssl: the certificates of the"
  echo "// listing, engine and scenario tests are made afresh each build with tests/scenarios/lib.sh and"
  echo "// share no CA, key or serial number with these."
  echo "#pragma once"
  echo
  echo "namespace fixtures {"
  echo
  for f in rsa_ca.der other_ca.der rsa_leaf.der expired.der sm2_ca.der sm2_leaf.der rsa_leaf.p12 rsa_leaf_legacy.p12 sm2_leaf.p12; do
    name=$(echo "$f" | tr '.' '_')
    echo "inline const unsigned char k_${name}[] = {"
    od -An -v -tx1 "$f" | sed 's/ *\([0-9a-f][0-9a-f]\)/0x\1, /g; s/^/    /; s/, *$/,/'
    echo "};"
    echo
  done
  echo "}  // namespace fixtures"
} > "$here/cert_fixtures.h"
