#!/bin/bash
# Writes the seed corpora of the fuzz targets (corpus/NAME/) and the crash inputs of the XML
# reports (crashes/provider_xml, crashes/vendor_xml). Run once; the results are committed.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for d in provider_xml vendor_xml encodings certificate names key_blob pkcs12 signed_message; do
  rm -rf "corpus/$d"; mkdir -p "corpus/$d"
done
rm -rf crashes/provider_xml crashes/vendor_xml
mkdir -p crashes/provider_xml crashes/vendor_xml

printf '<providers><provider name="Microsoft Enhanced Cryptographic Provider v1.0"/></providers>' >corpus/provider_xml/one
printf '<?xml version="1.0" encoding="UTF-8"?>\n<!-- bank --><providers>\n <Provider name="A"/><x/><provider name="a">t</provider><![CDATA[c]]></providers>' >corpus/provider_xml/mixed
printf '<vendors><vendor csp="Quill Test Token CSP"/><VENDOR csp="b"/></vendors>' >corpus/vendor_xml/two
printf '<?xml version="1.0"?><vendors><vendor csp="\xe5\xbc\xa0"/><g><vendor csp="deep"/></g></vendors>' >corpus/vendor_xml/nested
# Found from outside: a text that ends inside a UTF-8 sequence, and deep nesting (40000
# elements, over the size limit too; 20000, within it).
nested() { # root depth
  printf '<%s>' "$1"
  for _ in $(seq "$2"); do printf '<a>'; done
}
for t in provider_xml vendor_xml; do
  printf '<?xml><R e="\x9f\xe0' >"crashes/$t/ends-inside-utf8"
done
nested providers 40000 >crashes/provider_xml/nested-40000
nested vendors 20000 >crashes/vendor_xml/nested-20000

printf 'TWFu\nTWE=\n' >corpus/encodings/base64
printf '0a1B2c3D4e5F' >corpus/encodings/hex
printf 'caf\xc3\xa9 \xe5\xbc\xa0' >corpus/encodings/utf8

openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/rsa.key" -out "$work/rsa.pem" \
  -subj "/C=CN/O=Quill Bank/OU=Retail/CN=Alice" -days 2 2>/dev/null
openssl x509 -in "$work/rsa.pem" -outform DER -out corpus/certificate/rsa.der
openssl ecparam -name SM2 -genkey -noout -out "$work/sm2.key"
openssl req -x509 -new -key "$work/sm2.key" -out "$work/sm2.pem" -subj "/C=CN/O=Quill Bank/CN=Bob" \
  -days 2 2>/dev/null
openssl x509 -in "$work/sm2.pem" -outform DER -out corpus/certificate/sm2.der
openssl pkcs12 -export -inkey "$work/rsa.key" -in "$work/rsa.pem" -passout pass:quill \
  -out corpus/pkcs12/rsa.p12
openssl cms -sign -nodetach -binary -outform DER -md sha1 -signer "$work/rsa.pem" \
  -inkey "$work/rsa.key" -in <(printf 'quill') -out corpus/signed_message/rsa.p7

python3 - "$work" <<'PY'
import sys
from cryptography import x509
from cryptography.hazmat.primitives.serialization import load_pem_private_key
work = sys.argv[1]
cert = x509.load_der_x509_certificate(open("corpus/certificate/rsa.der", "rb").read())
open("corpus/names/subject", "wb").write(cert.subject.public_bytes())
open("corpus/names/issuer-sm2", "wb").write(
    x509.load_der_x509_certificate(open("corpus/certificate/sm2.der", "rb").read()).issuer.public_bytes())
# PUBLICKEYBLOB and PRIVATEKEYBLOB of the RSA key, numbers least significant byte first.
key = load_pem_private_key(open(work + "/rsa.key", "rb").read(), None)
n = key.private_numbers()
bits = key.key_size
le = lambda v, size: v.to_bytes(size, "little")
head = lambda kind, alg: bytes([kind, 2, 0, 0]) + alg.to_bytes(4, "little")
rsapub = lambda magic: magic + le(bits, 4) + le(n.public_numbers.e, 4) + le(n.public_numbers.n, bits // 8)
open("corpus/key_blob/rsa-public", "wb").write(head(6, 0xA400) + rsapub(b"RSA1"))
half = bits // 16
open("corpus/key_blob/rsa-private", "wb").write(
    head(7, 0xA400) + rsapub(b"RSA2") + le(n.p, half) + le(n.q, half) + le(n.dmp1, half) +
    le(n.dmq1, half) + le(n.iqmp, half) + le(n.d, bits // 8))
# An SM2 PRIVATEKEYBLOB in the layer's layout: X, Y and d, each in a 64-byte field.
import re, subprocess
text = subprocess.run(["openssl", "ec", "-in", work + "/sm2.key", "-text", "-noout"],
                      capture_output=True, text=True).stdout
blocks = re.findall(r"(priv|pub):\s*((?:\s+[0-9a-f:]+)+)", text)
number = lambda block: bytes.fromhex(re.sub(r"[\s:]", "", block))
d = int.from_bytes(number(blocks[0][1]), "big")
point = number(blocks[1][1])[1:]
field = lambda v: le(v, 32) + bytes(32)
open("corpus/key_blob/sm2-private", "wb").write(
    head(7, 0x3E00) + le(256, 4) + field(int.from_bytes(point[:32], "big")) +
    field(int.from_bytes(point[32:], "big")) + field(d))
PY
ls -l corpus/* crashes/* | grep -v total
