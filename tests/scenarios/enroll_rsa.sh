#!/usr/bin/env bash
# RSA enrollment through the page: requests for 1024- and 2048-bit keys of both key specs that
# openssl verifies, with the subject in reverse order, the key usage, the enrollment-CSP and
# system-version attributes and MD5 with RSA; then the whole round: a throw-away CA issues the
# request, ImportCertData puts the certificate beside the key, getCertList shows it, GetSignData
# signs with it and openssl verifies; a second request into that container and key spec is
# refused and the key goes on signing. Under Wine, whose CRYPT32 cannot encode a request, the
# request fails with the report of that step.
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin enroll_rsa
out="$WORK/out"
mkdir -p "$out"

if on_windows; then
  run_page sign_steps.js "$out" \
    "callx:req=CreateX509ReqData|s:$RSA_PROVIDER|s:quill-wine-box|n:2|n:0|s:CN=Alice,O=Bank" >/dev/null
  check_eq "the request fails under Wine" "$(cat "$out/req")" "E:1000"
  check_prefix "with the report of the encoder Wine lacks" "$(page_value req.error)" \
    "CryptSignAndEncodeCertificate failed"
  quill_end
fi

utf16_hex() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16BE | xxd -p | tr -d '\n'; }
csp_hex=$(utf16_hex "$RSA_PROVIDER")
os_hex=$(printf '10.0.19045.2' | xxd -p)

for type in 0 1; do
  bits=$([ $type = 0 ] && echo 1024 || echo 2048)
  for spec in 1 2; do
    what="RSA $bits, key spec $spec"
    run_page sign_steps.js "$out" \
      "callx:req=CreateX509ReqData|s:$RSA_PROVIDER|s:box-$type-$spec|n:$spec|n:$type|s:CN=Alice,O=Bank" >/dev/null
    req=$(cat "$out/req")
    check "$what: base64 in lines of at most 72, line feeds only" \
      bash -c '! grep -q $'"'"'\r'"'"' "$1" && awk "length > 72 { exit 1 }" "$1" && ! grep -q "[^A-Za-z0-9+/=]" "$1"' _ "$out/req"
    printf '%s' "$req" | base64 -d >"$WORK/req.der"
    check "$what: openssl req -verify accepts it" \
      openssl req -inform DER -in "$WORK/req.der" -verify -noout
    text=$(openssl req -inform DER -in "$WORK/req.der" -noout -text 2>/dev/null)
    check_prefix "$what: the modulus" "$(grep -o "Public-Key: ([0-9]* bit)" <<<"$text")" "Public-Key: ($bits bit)"
    check_prefix "$what: the subject in reverse order" "$(grep -o "Subject: .*" <<<"$text")" \
      "Subject: O = Bank, CN = Alice"
    check_prefix "$what: MD5 with RSA" "$(grep -o "Signature Algorithm: .*" <<<"$text")" \
      "Signature Algorithm: md5WithRSAEncryption"
    usage=$([ $spec = 1 ] && echo "Key Encipherment" || echo "Digital Signature")
    check_eq "$what: key usage, critical" \
      "$(grep -A1 "X509v3 Key Usage: critical" <<<"$text" | tail -n1 | sed 's/^ *//')" "$usage"
    hex=$(xxd -p "$WORK/req.der" | tr -d '\n')
    check "$what: the enrollment-CSP attribute (key spec, the provider's name, an empty bit string)" \
      grep -q "060a2b0601040182370d02023166306402010${spec}1e5c${csp_hex}030100" <<<"$hex"
    check "$what: the system-version attribute" \
      grep -q "060a2b0601040182370d0203310e160c${os_hex}" <<<"$hex"
  done
done

# The whole round, with a key of each spec.
make_ca bank rsa
printf 'RSA enrollment data\n' >"$WORK/data.txt"
for spec in 2 1; do
  what="key spec $spec"
  enroll_round bank "$out" "$RSA_PROVIDER" "round-$spec" $spec 1 "CN=Round $spec,O=Bank" sha1 "$WORK/data.txt"
  check "$what: the CA issued the request" test -s "$out/cert.pem"
  check_eq "$what: ImportCertData" "$(cat "$out/import")" "A:0000"
  check "$what: getCertList shows the certificate" grep -q "$(cat "$out/serial")" "$out/list"
  # The request's subject key identifier is the key's: the one the CA computed (RFC 5280 method 1).
  ski() { "$@" 2>/dev/null | grep -A1 "Subject Key Identifier" | tail -n1 | tr -d ' '; }
  check_eq "$what: the subject key identifier is SHA-1 of the key bits" \
    "$(ski openssl req -in "$out/req.pem" -noout -text)" "$(ski openssl x509 -in "$out/cert.pem" -noout -text)"
  public_key "$out/cert.pem" "$WORK/user.pub"
  for form in sign sign2; do
    sig=$(signature_part "$(cat "$out/$form")") || { check_eq "$what: $form text" "$(cat "$out/$form")" "(a UD text)"; continue; }
    hex_to_file "$sig" "$WORK/$form.sig"
    check "$what: openssl verifies the $form signature" \
      openssl dgst -sha1 -verify "$WORK/user.pub" -signature "$WORK/$form.sig" "$WORK/data.txt"
  done
  check_eq "$what: a second request into the certified container is refused" "$(cat "$out/again")" "E:1000"
  check_prefix "$what: by CryptGenKey" "$(page_value again.error)" "CryptGenKey failed"
done

# Import edge cases in one page: an empty and a non-base64 text leave the last report alone; an
# RSA import does not create a missing container.
cert_base64 "$out/cert.pem" >"$WORK/cert.b64"
printf 'not base64!\n' >"$WORK/bad.txt"
: >"$WORK/empty.txt"
run_page sign_steps.js "$out" \
  "callx:req=CreateX509ReqData|s:$RSA_PROVIDER|s:no-key-here|n:1|n:0|s:CN=a,XX=b" \
  "callx:empty=ImportCertData|f:$WORK/empty.txt" "callx:bad=ImportCertData|f:$WORK/bad.txt" \
  "callx:missing=ImportCertData|f:$WORK/cert.b64" >/dev/null
check_eq "a subject the name encoder rejects" "$(page_value req)" "E:1000"
check_prefix "is reported by CertStrToName" "$(page_value req.error)" "CertStrToName failed"
check_eq "an empty certificate text" "$(page_value empty)" "E:1000"
check_eq "leaves the last report" "$(page_value empty.error)" "$(page_value req.error)"
check_eq "a text that is not base64" "$(page_value bad)" "E:1000"
check_eq "leaves the last report" "$(page_value bad.error)" "$(page_value req.error)"
check_eq "an import into a container that does not exist" "$(page_value missing)" "E:1000"
check_prefix "is refused, not created" "$(page_value missing.error)" "CryptAcquireContext failed"

quill_end
