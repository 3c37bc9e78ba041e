#!/usr/bin/env bash
# Smart cards through a real PC/SC stack (pcscd, vpcd, our emulated cards, OpenSC through p11-kit),
# used by a page: the keys listed, SignData and PKCS7Data made by the card and verified by openssl
# with the card's certificate, two cards of one kind side by side, and a card inserted after the
# object was made, seen on its next call.
set -u
. "$QUILL_LIB"
. "$QUILL_CARD_LIB"
quill_begin cards_sign
card_stack_up
card_setup_module
card_insert one 0

session_start
session_do "call:SetUKeyVendor|s:$CARD_VENDORS" >/dev/null
check_eq "one card: GetUKeyCount" "$(session_value 'call:GetUKeyCount')" 1
check_eq "its serial number" "$(session_value 'call:GetUKeySN|n:1')" "$(card_serial one)"
check_eq "its three certificates" "$(session_value 'call:GetUKeyCertCount|n:1')" 3

# A second card of the same kind, inserted while the object lives: the next count sees it.
card_insert two 1
check_eq "after the second card came: GetUKeyCount" "$(session_value 'call:GetUKeyCount')" 2
check_eq "key 2 is card two" "$(session_value 'call:GetUKeySN|n:2')" "$(card_serial two)"
session_end

check "quillcert registers the certificates of both cards" \
  $QUILLCERT add-token-certs --provider "Card Vendor"
for card in one two; do
  for n in 1 2 3; do
    openssl x509 -inform DER -in "$(card_cert $card $n)" -out "$WORK/$card$n.pem"
    public_key "$WORK/$card$n.pem" "$WORK/$card$n.pub"
  done
done

# Each card's own key signs for its certificate, whichever card is first in the reader.
printf 'Pay 25.00 to account 0042' >"$WORK/data.txt"
out="$WORK/out"
mkdir -p "$out"
# SignData for the certificate $WORK/WHO.pem, checked by openssl with WHO.pub.
signs_and_verifies() { # who, check name
  local who=$1 sig
  run_page sign_steps.js "$out" "set:CN=$(serial_text "$WORK/$who.pem")" "set:HashAlgorithm=sha256" \
    "setfile:SignData=$WORK/data.txt" "get:ud=SignData" >/dev/null
  sig=$(signature_part "$(cat "$out/ud")") || { check_eq "$who: SignData" "$(cat "$out/ud")" "(a UD text)"; return; }
  hex_to_file "$sig" "$WORK/$who.sig"
  check "$who: $2" openssl dgst -sha256 -verify "$WORK/$who.pub" -signature "$WORK/$who.sig" "$WORK/data.txt"
}
for who in one1 two2 one2 two1; do
  card_answers "$CARD_PIN"
  signs_and_verifies "$who" "openssl verifies the card's signature with its certificate"
done

# Card one out, card two in: card one's certificate gets no signature, least of all card two's.
card_pull one
card_answers "$CARD_PIN"
run_page sign_steps.js "$out" "set:CN=$(serial_text "$WORK/one1.pem")" "set:HashAlgorithm=sha256" \
  "setfile:SignData=$WORK/data.txt" "get:ud=SignData" >/dev/null
check_eq "card one out: its certificate signs nothing" "$(cat "$out/ud")" "E:1000"
check_has "card one out: the reason" "$(page_value ud.error)" \
  "The operation requires a Smart Card, but no Smart Card is currently in the device."
check "card one out: no PIN was asked" bash -c '! grep -q GETPIN "$1"' _ "$CARD_PIN_LOG"

# Put back (in the other slot): the same certificate signs again, with card one's key.
card_pull two
card_insert one 1
card_answers "$CARD_PIN"
run_page sign_steps.js "$out" "set:CN=$(serial_text "$WORK/one1.pem")" "set:HashAlgorithm=sha1" \
  "setfile:SignData=$WORK/data.txt" "call:p7=PKCS7Data" >/dev/null
base64 -d <"$out/p7" >"$WORK/p7.der" 2>/dev/null
check "card one back: openssl cms verifies its PKCS#7 message against its certificate" \
  openssl cms -verify -binary -inform DER -in "$WORK/p7.der" -CAfile "$WORK/one1.pem" -out "$WORK/content"
check "the message carries the data" cmp "$WORK/content" "$WORK/data.txt"

# Twins: two cards that even show one serial number (as libcacard's cards do unless told
# otherwise). Each certificate still gets its own card's signature, whichever slot holds which.
card_pull one
card_insert twin1 0 --serial 00000000beef
card_insert twin2 1 --serial 00000000beef
check_eq "twins: one serial number" "$(card_serial twin1)" "$(card_serial twin2)"
$QUILLCERT add-token-certs --provider "Card Vendor" >/dev/null
for who in twin2 twin1; do
  openssl x509 -inform DER -in "$(card_cert $who 1)" -out "$WORK/$who.pem"
  public_key "$WORK/$who.pem" "$WORK/$who.pub"
  card_answers "$CARD_PIN" "$CARD_PIN"
  signs_and_verifies "$who" "openssl verifies its own card's signature"
done

quill_end
