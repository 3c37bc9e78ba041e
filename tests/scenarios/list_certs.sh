#!/usr/bin/env bash
# Certificate lists through the page: getCertList, getProviderCertList, getProviderName,
# getCertInfo and SignCert over "MY" and "ORVEN" set up with quillcert (certificates with and
# without keys, a subject without CN, a CN holding a comma, one certificate in both stores).
set -u
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
quill_begin list_certs

# A user certificate whose subject has no CN, with its PKCS#12 file like make_cert's.
make_nocn_cert() { # name ca serial
  local name=$1 ca=$2 serial=$3
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/$name.key" 2>/dev/null
  openssl req -new -key "$WORK/$name.key" -subj "/O=Quillmark Tests/OU=Nameless" \
    -out "$WORK/$name.csr" 2>/dev/null
  openssl x509 -req -in "$WORK/$name.csr" -CA "$WORK/$ca.pem" -CAkey "$WORK/$ca.key" -sha256 \
    -set_serial "0x$serial" -days 825 -out "$WORK/$name.pem" 2>/dev/null
  openssl x509 -in "$WORK/$name.pem" -outform DER -out "$WORK/$name.der"
  openssl pkcs12 -export -inkey "$WORK/$name.key" -in "$WORK/$name.pem" -name "$name" \
    -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 \
    -passout "file:$PFX_PASSWORD_FILE" -out "$WORK/$name.p12" 2>/dev/null
}

# Entries of a list text one per line, sorted: Wine's registry stores keep an order of their own.
entries() { printf '%s' "$1" | tr ';' '\n' | sed '/^$/d' | LC_ALL=C sort; }
# Compares a list text exactly on our layer (store order is insertion order), as a set on Wine.
check_list() { # description got want
  if on_linux; then check_eq "$1" "$2" "$3"; else check_eq "$1 (as a set)" "$(entries "$2")" "$(entries "$3")"; fi
}

xml() { # name text
  printf '%s' "$2" >"$WORK/$1.xml"
  native_path "$WORK/$1.xml"
}

# Empty stores: the empty list, not a failure.
run_page list_certs.js "" sha1 "$(xml empty '<providers><provider name="Microsoft Enhanced Cryptographic Provider v1.0"/></providers>')" >/dev/null
check_eq "empty stores list nothing" "$(page_value certList)" ""
check_eq "empty stores list nothing for a provider" "$(page_value providerCertList0)" ""

make_ca listca
make_cert alice listca --serial 4837a1 --cn Alice
make_cert comma listca --serial 4837e5 --cn "Smith, John"
make_cert both listca --serial 4837b2 --cn "Both Stores"
make_nocn_cert nocn listca 4837d4
check "alice imported" import_pfx alice MY "$RSA_PROVIDER" quill-list-alice
check "comma imported" import_pfx comma MY "$RSA_PROVIDER" quill-list-comma
check "both imported into MY" import_pfx both MY "$RSA_PROVIDER" quill-list-both
check "nocn imported" import_pfx nocn MY "$RSA_PROVIDER" quill-list-nocn
check "both imported into ORVEN" import_pfx both ORVEN "$RSA_PROVIDER" quill-list-both-orven
# A certificate without a private key: never listed.
check "CA added without key" add_cert MY "$WORK/listca.der"

my='CN=Alice,4837a1;CN="Smith,4837e5;CN=Both Stores,4837b2;,4837d4;'
orven='CN=Both Stores,4837b2;'

run_page list_certs.js 4837a1 sha1 \
  "$(xml lower '<providers><provider name="microsoft enhanced cryptographic provider v1.0"/></providers>')" \
  "$(xml twice '<providers><provider name="Microsoft Enhanced Cryptographic Provider v1.0"/><note name="x"/><PROVIDER name="MICROSOFT ENHANCED CRYPTOGRAPHIC PROVIDER V1.0"/></providers>')" \
  "$(xml other '<providers><provider name="No Such Provider"/></providers>')" \
  "$(xml capital '<Providers><provider name="Microsoft Enhanced Cryptographic Provider v1.0"/></Providers>')" \
  "$(xml broken '<providers><provider name="Microsoft Enhanced Cryptographic Provider v1.0"></providers>')"

check_list "getCertList lists MY then ORVEN" "$(page_value certList)" "$my$orven"
check_prefix "a certificate without key leaves its report" "$(page_value certList.error)" \
  "GetCertList, CertGetCertificateContextProperty failed!, last error = 0x80092004"
check_eq "getProviderName names the key's provider" "$(page_value providerName)" "$RSA_PROVIDER"
check_eq "getCertInfo gives the whole subject" "$(page_value certInfo)" "CN=Alice, O=Quillmark Tests"
check_eq "SignCert gives the certificate" "$(page_value signCert)" "$(cert_base64 "$WORK/alice.der")"
check "SignCert lines are 72 characters" \
  bash -c '[[ "$1" =~ ^(72,)*[0-9]+$ ]] && [ "${1##*,}" -le 72 ]' _ "$(page_value signCert.lines)"
check_list "provider named in lower case" "$(page_value providerCertList0)" "$my"
check_list "provider named twice, another element between" "$(page_value providerCertList1)" "$my"
check_eq "an unknown provider lists nothing" "$(page_value providerCertList2)" ""
check_eq "root named Providers fails" "$(page_value providerCertList3)" "E:1000"
check_eq "root named Providers: the report" "$(page_value providerCertList3.error)" \
  'SetProvider, XML error "providers" not found.'
check_eq "malformed XML fails" "$(page_value providerCertList4)" "E:1000"
check_prefix "malformed XML: the report" "$(page_value providerCertList4.error)" "SetProvider, XML parse failed, "

# The signer's store follows the hash algorithm: sm3 looks in ORVEN only.
run_page list_certs.js 4837b2 sm3 >/dev/null
check_eq "sm3 finds the signer in ORVEN" "$(page_value certInfo)" "CN=Both Stores, O=Quillmark Tests"
run_page list_certs.js 4837a1 sm3 >/dev/null
check_eq "sm3 does not look in MY" "$(page_value certInfo)" "E:1000"
check_eq "sm3 does not look in MY: the report" "$(page_value certInfo.error)" \
  "CSPGetSignerCert, Signer cert not found!"
# Serial texts as openssl prints them name the same certificate: either case, colons.
run_page list_certs.js 48:37:A1 sha1 >/dev/null
check_eq "upper-case serial text with colons names the signer" "$(page_value signCert)" \
  "$(cert_base64 "$WORK/alice.der")"

# A CN holding a comma: the whole subject, quoted as rendered.
run_page list_certs.js 4837e5 sha1 >/dev/null
check_eq "getCertInfo keeps the quoted CN" "$(page_value certInfo)" 'CN="Smith, John", O=Quillmark Tests'

# SM2 keys (our layer only: Wine has no SM2 provider). The provider filter lists "MY" only.
if on_linux; then
  make_cert sm2my listca sm2 --serial 4837c1 --cn "SM2 Mine"
  make_cert sm2orven listca sm2 --serial 4837c2 --cn "SM2 Orven"
  check "SM2 certificate imported into MY" import_pfx sm2my MY "$SM2_PROVIDER"
  check "SM2 certificate imported into ORVEN" import_pfx sm2orven ORVEN "$SM2_PROVIDER"
  lower_sm2=$(printf '%s' "$SM2_PROVIDER" | tr 'A-Z' 'a-z')
  run_page list_certs.js 4837c2 sm3 \
    "$(xml sm2 "<providers><provider name=\"$lower_sm2\"/></providers>")" >/dev/null
  check_eq "getCertList adds the SM2 certificates to both parts" "$(page_value certList)" \
    "${my}CN=SM2 Mine,4837c1;${orven}CN=SM2 Orven,4837c2;"
  check_eq "the SM2 provider's certificates of MY only" "$(page_value providerCertList0)" \
    "CN=SM2 Mine,4837c1;"
  check_eq "getProviderName of an SM2 signer" "$(page_value providerName)" "$SM2_PROVIDER"
  check_eq "SignCert of an SM2 signer" "$(page_value signCert)" "$(cert_base64 "$WORK/sm2orven.der")"
fi

quill_end
