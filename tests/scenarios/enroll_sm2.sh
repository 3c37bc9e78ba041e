#!/usr/bin/env bash
# SM2 enrollment through the page: requests that openssl verifies with the default
# distinguishing identifier, with the 65-byte point, the SM2 curve, the "CN=" prefix rule and
# base64 in CR LF lines of 64; a subject too long for the request is refused with a report; then
# the whole round with a throw-away SM2 CA: import, listing, an SM3 signature openssl verifies,
# and a refused second request into the certified container.
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin enroll_sm2
on_windows && skip "Wine has no SM2 provider"
out="$WORK/out"
mkdir -p "$out"

request() { # container subject
  run_page sign_steps.js "$out" "callx:req=CreateX509ReqData|s:$SM2_PROVIDER|s:$1|n:2|n:2|s:$2" >/dev/null
  tr -d '\r' <"$out/req" | base64 -d >"$WORK/req.der" 2>/dev/null
}
subject_of() { openssl req -inform DER -in "$WORK/req.der" -noout -subject 2>/dev/null; }

request sm2-a "Alice"
check "openssl req -verify accepts it (distid $SM2_ID)" \
  openssl req -inform DER -in "$WORK/req.der" -verify -vfyopt "distid:$SM2_ID" -noout
check "base64 in lines of at most 64, each ended by CR LF" \
  bash -c 'awk "{ if (length(\$0) > 65 || substr(\$0, length(\$0)) != \"\r\") exit 1 }" "$1" && [ "$(tail -c 2 "$1" | xxd -p)" = 0d0a ]' _ "$out/req"
check_eq "a subject without CN= gets the prefix" "$(subject_of)" "subject=CN = Alice"
hex=$(xxd -p "$WORK/req.der" | tr -d '\n')
check "id-ecPublicKey with the SM2 curve as parameters" \
  grep -q "301306072a8648ce3d020106082a811ccf5501822d" <<<"$hex"
check "the public key: a 65-byte uncompressed point" grep -q "03420004" <<<"$hex"
# The signature BIT STRING: 0x49 bytes at most (r and s of 33 bytes each), fewer when r or s is short.
check "signed with SM2 and SM3" grep -qE "06082a811ccf5501837503(3[0-9a-f]|4[0-9])00" <<<"$hex"

request sm2-b "O=Bank,CN=Alice"
check_eq "a subject with CN= keeps its order" "$(subject_of)" "subject=O = Bank, CN = Alice"
request sm2-c "cn=Alice"
check_eq "the CN= test is case-sensitive" "$(subject_of)" "subject=CN = cn=Alice"

request sm2-d "$(head -c 1100 /dev/zero | tr '\0' 'x')"
check_eq "a subject longer than 1023 characters" "$(cat "$out/req")" "E:1000"
check_eq "is refused with a report" "$(page_value req.error)" \
  "CreateX509ReqData, The subject is longer than 1023 characters!"

make_ca sm2bank sm2
printf 'SM2 \xe7\xad\xbe\xe5\x90\x8d enrollment\n' >"$WORK/data.txt"
enroll_round sm2bank "$out" "$SM2_PROVIDER" sm2-round 2 2 "CN=Zhang Wei,O=Bank" sm3 "$WORK/data.txt"
check "the CA issued the request" test -s "$out/cert.pem"
check_eq "ImportCertData" "$(cat "$out/import")" "A:0000"
check "getCertList shows the certificate" grep -q "$(cat "$out/serial")" "$out/list"
public_key "$out/cert.pem" "$WORK/user.pub"
for form in sign sign2; do
  sig=$(signature_part "$(cat "$out/$form")") || { check_eq "$form text" "$(cat "$out/$form")" "(a UD text)"; continue; }
  sm2_der_file "$sig" "$WORK/$form.der"
  check "openssl verifies the $form SM3 signature" \
    openssl dgst -sm3 -verify "$WORK/user.pub" -sigopt "distid:$SM2_ID" -signature "$WORK/$form.der" "$WORK/data.txt"
done
check_eq "a second request into the certified container is refused" "$(cat "$out/again")" "E:1000"
check_prefix "by CryptGenKey" "$(page_value again.error)" "CryptGenKey failed"

quill_end
