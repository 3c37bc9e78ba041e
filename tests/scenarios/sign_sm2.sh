#!/usr/bin/env bash
# SM2 with SM3 through the page: the signer is found in "ORVEN", its key in the SM2 provider; the
# "UD", "US" and "UF" texts carry DER r,s signatures that openssl verifies with the default
# distinguishing identifier; PKCS#7 messages carry the SM2 algorithm and verify against the SM2 CA.
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin sign_sm2
on_windows && skip "Wine has no SM2 provider"

make_ca sm2bank sm2
make_cert wei sm2bank sm2 --cn "Zhang Wei"
check "SM2 user imported into ORVEN" import_pfx wei ORVEN "$SM2_PROVIDER"
check "SM2 CA added" add_cert CA "$WORK/sm2bank.der"
public_key "$WORK/wei.pem" "$WORK/wei.pub"
wei=$(serial_text "$WORK/wei.pem")
out="$WORK/out"
mkdir -p "$out"
printf 'SM2 \xe7\xad\xbe\xe5\x90\x8d data' >"$WORK/data.txt"
head -c 5000 /dev/urandom >"$WORK/file.bin"

# The SM2 text rules: a SEQUENCE of r and s, each INTEGER in its one DER form (a 00 in front
# exactly when the top bit is set, no other leading 00), the SEQUENCE length counting them.
sm2_text_ok() {
  local t=$1 at=4 len v
  for _ in r s; do
    [ "${t:$at:2}" = 02 ] || return 1
    len=$((16#${t:$((at + 2)):2}))
    v=${t:$((at + 4)):$((len * 2))}
    [ "$len" -ge 1 ] && [ "$len" -le 33 ] && [ ${#v} -eq $((len * 2)) ] || return 1
    [[ $v =~ ^[0-9A-F]+$ ]] || return 1
    if [ "${v:0:2}" = 00 ]; then
      [ "$len" -eq 1 ] || [[ ${v:2:1} =~ [89A-F] ]] || return 1
    else
      [[ ${v:0:1} =~ [0-7] ]] || return 1
    fi
    at=$((at + 4 + len * 2))
  done
  [ "${t:0:4}" = "30$(printf %02X $(((at - 4) / 2)))" ] && [ ${#t} -eq $at ]
}

verify_sm2() { # signature-text input
  sm2_der_file "$1" "$WORK/sig.der" &&
    openssl dgst -sm3 -verify "$WORK/wei.pub" -sigopt "distid:$SM2_ID" -signature "$WORK/sig.der" "$2"
}

# Several signatures, so that r and s with and without their top bit set turn up.
for round in 1 2 3 4; do
  run_page sign_steps.js "$out" "set:CN=$wei" "set:HashAlgorithm=sm3" \
    "setfile:SignData=$WORK/data.txt" "get:ud=SignData" "get:us=Signature" \
    "set:SignFile=$WORK/file.bin" "get:uf=SignFile" >/dev/null
  for form in ud us uf; do
    sig=$(signature_part "$(cat "$out/$form")") || { check_eq "$form text well formed" "$(cat "$out/$form")" "(a $form text)"; continue; }
    check "round $round: $form signature is DER of 32-byte r and s (${#sig} digits)" \
      sm2_text_ok "$sig"
    input="$WORK/data.txt"
    [ $form = uf ] && input="$WORK/file.bin"
    check "round $round: openssl verifies the $form signature" verify_sm2 "$sig" "$input"
  done
done

# Only "ORVEN" holds SM2 signers: with SHA-1 the signer is looked for in "MY".
run_page sign_steps.js "$out" "set:CN=$wei" "set:HashAlgorithm=sha1" "set:SignData=x" \
  "get:ud=SignData" >/dev/null
check_eq "with sha1 the SM2 signer is not found" "$(page_value ud.error)" \
  "CSPGetSignerCert, Signer cert not found!"

# PKCS#7 with SM2: the algorithm of the message, and VerifyPKCS7 against the SM2 CA.
run_page sign_steps.js "$out" "set:CN=$wei" "set:HashAlgorithm=sm3" \
  "setfile:SignData=$WORK/data.txt" "call:p7=PKCS7Data" \
  "set:IssuerCN=$(serial_text "$WORK/sm2bank.pem")" "call:verified=VerifyPKCS7|$out/p7" \
  "get:us=Signature" >/dev/null
base64 -d <"$out/p7" >"$WORK/p7.der"
check "the message names SM2 with SM3 (1.2.156.10197.1.501)" \
  bash -c 'openssl asn1parse -inform DER -in "$1" | grep -q -E "SM2-with-SM3|1\.2\.156\.10197\.1\.501"' _ "$WORK/p7.der"
check_eq "VerifyPKCS7 gives the content" "$(cat "$out/verified")" \
  "A:$(printf '%08d' "$(wc -c <"$WORK/data.txt")")$(cat "$WORK/data.txt")"

# VerifySignature works in the default (RSA) provider, which has no SM3: SM2 signatures are
# refused there, with the report of the step that fails.
signature_part "$(cat "$out/us")" | tr -d '\n' >"$WORK/us.hex"
cert_base64 "$WORK/wei.pem" >"$WORK/wei.b64"
run_page sign_steps.js "$out" "set:HashAlgorithm=sm3" \
  "call:v=VerifySignature|$WORK/data.txt|$WORK/us.hex|$WORK/wei.b64" >/dev/null
check_eq "VerifySignature of an SM2 signature fails in the default provider" "$(cat "$out/v")" "E:1000"
echo "   (its report: $(page_value v.error))"

quill_end
