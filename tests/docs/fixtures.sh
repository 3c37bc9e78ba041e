#!/usr/bin/env bash
# The files a documented recipe starts from, made the way a user gets them: certificates from a
# throw-away CA (openssl), put in place with quillcert, and what the plug-in answers, got through
# quillhost from the built module.
#   tests/docs/fixtures.sh NAME DIR    makes fixture NAME's files in DIR (QUILLMARK_HOME is set)
# Fixtures (the files each leaves in DIR):
#   rsa-signature, sm2-signature   cert.b64 (SignCert), data.txt, sig.hex (SignData with
#                                  HashAlgorithm sha256, or sm3 for SM2)
#   rsa-pkcs7, sm2-pkcs7           p7.b64 (PKCS7Data over data.txt), ca.pem (sm2-ca.pem)
#   rsa-request, sm2-request       req.b64 (CreateX509ReqData: RSA 2048, or SM2)
#   quillcert-examples             bank-root.pem, alice.p12 (its password as standard input),
#                                  wei-sm2.p12 with pw.txt; alice's serial number is 03C01A
#   quillhost-examples             page.js
# Environment: QUILLCERT, QUILLHOST, QUILL_MODULE, QUILL_SCENARIO_DIR as the scenarios get them.
set -euo pipefail
name=${1:?usage: fixtures.sh NAME DIR}
dir=${2:?usage: fixtures.sh NAME DIR}
export WORK="$dir/.fixture"
mkdir -p "$WORK"
PFX_PASSWORD_FILE="$WORK/pfx.pass"
printf 'quill-test\n' >"$PFX_PASSWORD_FILE"
# shellcheck source=../scenarios/lib.sh
. "${QUILL_LIB:?QUILL_LIB is not set}"

# steps...: the sign_steps.js page with its answers in $WORK/out.
steps() {
  mkdir -p "$WORK/out"
  run_page sign_steps.js "$WORK/out" "$@" >/dev/null
}

signer() { # rsa|sm2: a CA and a user with a key in the store the plug-in signs from
  if [ "$1" = sm2 ]; then
    make_ca sm2bank sm2
    make_cert wei sm2bank sm2 --cn "Zhang Wei"
    import_pfx wei ORVEN "$SM2_PROVIDER" >/dev/null
    add_cert CA "$WORK/sm2bank.der" >/dev/null
    serial=$(serial_text "$WORK/wei.pem")
    ca=sm2bank hash=sm3
  else
    make_ca bank rsa
    make_cert alice bank --cn "Alice Docs"
    import_pfx alice MY >/dev/null
    add_cert CA "$WORK/bank.der" >/dev/null
    serial=$(serial_text "$WORK/alice.pem")
    ca=bank hash=sha256
  fi
  printf 'pay 100.00 to 6222 0200 1234 5678' >"$dir/data.txt"
}

case "$name" in
  rsa-signature | sm2-signature)
    signer "${name%%-*}"
    steps "set:CN=$serial" "set:HashAlgorithm=$hash" "setfile:SignData=$dir/data.txt" \
      "get:ud=SignData" "call:cert=SignCert"
    cp "$WORK/out/cert" "$dir/cert.b64"
    signature_part "$(cat "$WORK/out/ud")" >"$dir/sig.hex"
    ;;
  rsa-pkcs7 | sm2-pkcs7)
    signer "${name%%-*}"
    steps "set:CN=$serial" "set:HashAlgorithm=$hash" "setfile:SignData=$dir/data.txt" "call:p7=PKCS7Data"
    cp "$WORK/out/p7" "$dir/p7.b64"
    if [ "$name" = sm2-pkcs7 ]; then cp "$WORK/$ca.pem" "$dir/sm2-ca.pem"; else cp "$WORK/$ca.pem" "$dir/ca.pem"; fi
    ;;
  rsa-request)
    steps "callx:req=CreateX509ReqData|s:$RSA_PROVIDER|s:docs-rsa|n:2|n:1|s:CN=Alice, O=Quill Bank, C=CN"
    cp "$WORK/out/req" "$dir/req.b64"
    ;;
  sm2-request)
    steps "callx:req=CreateX509ReqData|s:$SM2_PROVIDER|s:docs-sm2|n:2|n:2|s:CN=Zhang Wei, O=Quill Bank, C=CN"
    cp "$WORK/out/req" "$dir/req.b64"
    ;;
  quillcert-examples)
    make_ca bank rsa
    cp "$WORK/bank.pem" "$dir/bank-root.pem"
    make_cert alice bank --serial 03C01A --cn "Alice Docs"
    cp "$WORK/alice.p12" "$dir/alice.p12"
    cp "$PFX_PASSWORD_FILE" "$dir/.stdin"
    make_ca sm2bank sm2
    make_cert wei sm2bank sm2 --cn "Zhang Wei"
    cp "$WORK/wei.p12" "$dir/wei-sm2.p12"
    cp "$PFX_PASSWORD_FILE" "$dir/pw.txt"
    ;;
  quillhost-examples)
    printf "var p = embed('application/x-vnd-velt-quillmark-orven');\nprint(p.getVersion());\n" >"$dir/page.js"
    ;;
  *)
    echo "fixtures.sh: no fixture '$name' (known: rsa-signature sm2-signature rsa-pkcs7 sm2-pkcs7" \
      "rsa-request sm2-request quillcert-examples quillhost-examples); add it to tests/docs/fixtures.sh" >&2
    exit 2
    ;;
esac
for f in "$dir"/*; do [ -s "$f" ] || { echo "fixtures.sh: $name made an empty $(basename "$f")" >&2; exit 1; }; done
