#!/usr/bin/env bash
# A smart card end to end in headless Chromium: an emulated card in a private PC/SC stack
# (tests/cards/card_stack.sh), its certificates registered by quillcert, and a page that signs
# with it through the page library, the extension and quillmark-bridge: the user's consent, the
# card's PIN, a signature that openssl verifies with the card's certificate.
# Usage: tests/browser/cards_e2e.sh BUILD_DIR   (./quill test runs it)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: cards_e2e.sh BUILD_DIR}" && pwd)
QUILLCERT="$build/bin/quillcert"
QUILL_CARDEMU="$build/bin/quill-cardemu"
QUILL_LIB="$here/../scenarios/lib.sh"
. "$QUILL_LIB"
. "$here/../cards/card_stack.sh"
quill_begin cards_e2e
card_stack_up
card_insert one 0
printf 'Card Vendor = opensc-pkcs11\n' >"$QUILLMARK_HOME/ukey-providers.conf"
check "quillcert registers the card's certificates" $QUILLCERT add-token-certs --provider "Card Vendor"
openssl x509 -inform DER -in "$(card_cert one 1)" -out "$WORK/card.pem"
public_key "$WORK/card.pem" "$WORK/card.pub"
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QUILL_WORK="$WORK" QUILL_BUILD="$build" QUILL_SERIAL CARD_PIN CARD_SERIAL
QUILL_SERIAL=$(serial_text "$WORK/card.pem")
CARD_SERIAL=$(card_serial one)
check "chromium" node "$here/cards_e2e.mjs"
sed 's/^/    /' "$WORK/check.log"
quill_end
