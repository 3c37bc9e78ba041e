#!/usr/bin/env bash
# Raw RSA signatures and PKCS#7 messages through the page, over stores set up with quillcert: the
# "UD", "US" and "UF" texts verified by openssl, PKCS7Data accepted by openssl cms and returned by
# VerifyPKCS7, the issuer check refusing a foreign CA and an expired signer, and VerifySignature.
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin sign_rsa

make_ca bank rsa
make_ca other rsa
make_cert alice bank --cn "Alice"
make_cert old bank --cn "Old Alice" --expired
make_cert mallory other --cn "Mallory"
for c in alice old mallory; do check "$c imported into MY" import_pfx $c MY; done
check "bank CA added" add_cert CA "$WORK/bank.der"
check "other CA added" add_cert CA "$WORK/other.der"
public_key "$WORK/alice.pem" "$WORK/alice.pub"
alice=$(serial_text "$WORK/alice.pem")
bank=$(serial_text "$WORK/bank.pem")

out="$WORK/out"
mkdir -p "$out"
n() { native_path "$1"; }
# The data: UTF-8 with characters of two and three bytes.
printf 'Pay 100.00 to Zhang Wei \xe5\xbc\xa0\xe4\xbc\x9f, ref \xc3\xa9' >"$WORK/data.txt"
head -c 3000 /dev/urandom >"$WORK/file.bin"
printf '%s' "$(cert_base64 "$WORK/alice.pem")" >"$WORK/alice.b64"

# Wine's Enhanced provider, like Windows', has no SHA-256.
algorithms="sha1 md5"
on_linux && algorithms="$algorithms sha256"
for alg in $algorithms; do
  run_page sign_steps.js "$(n "$out")" "set:CN=$alice" "set:HashAlgorithm=$alg" \
    "setfile:SignData=$(n "$WORK/data.txt")" "get:ud=SignData" "get:us=Signature" \
    "set:SignFile=$(n "$WORK/file.bin")" "get:uf=SignFile" >/dev/null
  datalen=$(wc -c <"$WORK/data.txt")
  ud=$(cat "$out/ud")
  check_prefix "$alg: SignData gives the UD text" "$ud" "UD65001:$(printf '%08d' "$datalen")$(cat "$WORK/data.txt")00000512"
  for form in ud us uf; do
    sig=$(signature_part "$(cat "$out/$form")") || { check_eq "$alg: $form text well formed" "$(cat "$out/$form")" "(a $form text)"; continue; }
    hex_to_file "$sig" "$WORK/$form.sig"
    input="$WORK/data.txt"
    [ $form = uf ] && input="$WORK/file.bin"
    check "$alg: openssl verifies the $form signature" \
      openssl dgst "-$alg" -verify "$WORK/alice.pub" -signature "$WORK/$form.sig" "$input"
  done
done

# PKCS#7: openssl accepts the message; VerifyPKCS7 gives the content back as "A:" text.
run_page sign_steps.js "$(n "$out")" "set:CN=$alice" "set:HashAlgorithm=sha1" \
  "setfile:SignData=$(n "$WORK/data.txt")" "call:p7=PKCS7Data" \
  "set:IssuerCN=${bank^^}" "call:verified=VerifyPKCS7|$(n "$out/p7")" "get:issuer=IssuerCN" \
  "get:us=Signature" >/dev/null
base64 -d <"$out/p7" >"$WORK/p7.der"
check "PKCS7Data lines are 72 characters" bash -c '! awk "length > 72" "$1" | grep -q . && [ "$(head -n1 "$1" | tr -d "\n" | wc -c)" -eq 72 ]' _ "$out/p7"
check "openssl cms verifies the PKCS#7 message" \
  openssl cms -verify -binary -inform DER -in "$WORK/p7.der" -CAfile "$WORK/bank.pem" -out "$WORK/content"
check "the message carries the data" cmp "$WORK/content" "$WORK/data.txt"
check "the message carries one certificate, the signer's" \
  bash -c 'openssl pkcs7 -inform DER -in "$1" -print_certs | grep -c "^subject" | grep -qx 1' _ "$WORK/p7.der"
check_eq "VerifyPKCS7 gives the content" "$(cat "$out/verified")" \
  "A:$(printf '%08d' "$(wc -c <"$WORK/data.txt")")$(cat "$WORK/data.txt")"
check_eq "IssuerCN reads back in lower case" "$(cat "$out/issuer")" "$bank"

# The issuer check: a foreign CA's signer and an expired signer are refused.
for who in mallory old; do
  run_page sign_steps.js "$(n "$out")" "set:CN=$(serial_text "$WORK/$who.pem")" \
    "setfile:SignData=$(n "$WORK/data.txt")" "call:p7=PKCS7Data" \
    "set:IssuerCN=$bank" "call:verified=VerifyPKCS7|$(n "$out/p7")" >/dev/null
  check "$who: the message itself verifies with openssl" bash -c \
    'base64 -d <"$1" | openssl cms -verify -binary -inform DER -noverify -out /dev/null' _ "$out/p7"
  check_eq "$who: VerifyPKCS7 refuses it" "$(cat "$out/verified")" "E:1000"
  check_eq "$who: the report" "$(page_value verified.error)" "CSPVerifyPKCS7, Verification check failed! "
done

# VerifySignature on a GetSignature result, and on the data with one byte changed.
signature_part "$(cat "$out/us")" | tr -d '\n' >"$WORK/us.hex"
cp "$WORK/data.txt" "$WORK/changed.txt"
printf 'p' | dd of="$WORK/changed.txt" bs=1 seek=0 conv=notrunc 2>/dev/null
run_page sign_steps.js "$(n "$out")" "set:HashAlgorithm=sha1" \
  "call:good=VerifySignature|$(n "$WORK/data.txt")|$(n "$WORK/us.hex")|$(n "$WORK/alice.b64")" \
  "call:bad=VerifySignature|$(n "$WORK/changed.txt")|$(n "$WORK/us.hex")|$(n "$WORK/alice.b64")" >/dev/null
check_eq "VerifySignature accepts the signature" "$(cat "$out/good")" "A:0000"
check_eq "VerifySignature refuses changed data" "$(cat "$out/bad")" "E:1000"
check_prefix "the report of changed data" "$(page_value bad.error)" \
  "CSPVerifySignature, CryptVerifySignature fialed, last error = 0x80090006"

quill_end
