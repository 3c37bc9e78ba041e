#!/usr/bin/env bash
# card_run.sh COMMAND...: runs COMMAND beside one emulated card in a private PC/SC stack (for the
# card benchmark and by hand): a fresh QUILLMARK_HOME whose provider "Card Vendor" is OpenSC, the
# card's certificates registered in MY by quillcert, and in COMMAND's environment
#   PCSCLITE_CSOCK_NAME  the private pcscd        CARD_PIN       the card's PIN
#   CARD_SERIAL          the token serial number  CARD_CERT       the DER certificate of key 1
# Needs QUILLCERT and QUILL_CARDEMU (programs), QUILL_LIB (tests/scenarios/lib.sh).
set -u
here=$(cd "$(dirname "$0")" && pwd)
QUILL_LIB=${QUILL_LIB:-$here/../scenarios/lib.sh}
. "$QUILL_LIB"
. "$here/card_stack.sh"
quill_begin card_run >/dev/null
card_stack_up
card_insert bench 0 || exit 1
printf 'Card Vendor = opensc-pkcs11\n' >"$QUILLMARK_HOME/ukey-providers.conf"
$QUILLCERT add-token-certs --provider "Card Vendor" >/dev/null || exit 1
export CARD_PIN CARD_SERIAL CARD_CERT
CARD_SERIAL=$(card_serial bench)
CARD_CERT=$(card_cert bench 1)
"$@"
