#!/usr/bin/env bash
# PINs of smart cards, through the page: a wrong PIN, the dialog's warning on the last try, a
# locked card refused without a dialog, and a PIN change the card refuses, reported with its
# reason. The emulated cards keep their own retry counter (3 tries).
set -u
. "$QUILL_LIB"
. "$QUILL_CARD_LIB"
quill_begin cards_pin
card_stack_up
card_setup_module
card_insert worn 0 --tries 3
card_insert locked 1 --tries 3
$QUILLCERT add-token-certs --provider "Card Vendor" >/dev/null
printf 'text' >"$WORK/data.txt"
out="$WORK/out"
mkdir -p "$out"

sign() { # card answer: SignData with the card's key 1 in a page of its own
  openssl x509 -inform DER -in "$(card_cert "$1" 1)" -out "$WORK/$1.pem"
  card_answers "$2"
  run_page sign_steps.js "$out" "set:CN=$(serial_text "$WORK/$1.pem")" "set:HashAlgorithm=sha256" \
    "setfile:SignData=$WORK/data.txt" "get:ud=SignData" >/dev/null
}
wrong="The card cannot be accessed because the wrong PIN was presented."
blocked="The card cannot be accessed because the maximum number of PIN entry attempts has been reached."

# Two wrong PINs; the third dialog warns that it is the last try. No earlier one warns.
for try in 1 2; do
  sign worn 0000
  check_has "wrong PIN $try: the reason" "$(page_value ud.error)" "$wrong"
  check "wrong PIN $try: the dialog gave no warning" bash -c '! grep -q "^SETERROR" "$1"' _ "$CARD_PIN_LOG"
done
sign worn "$CARD_PIN"
check_prefix "the last try, right: SignData" "$(cat "$out/ud")" "UD65001:"
check "the last try's dialog warns" grep -q "^SETERROR Last try: one more wrong PIN locks this USB key." "$CARD_PIN_LOG"
sign worn 0000
check "a right PIN gave the tries back: no warning after one wrong PIN" \
  bash -c '! grep -q "^SETERROR" "$1"' _ "$CARD_PIN_LOG"

# Three wrong PINs lock the card; then no dialog is shown at all.
for try in 1 2 3; do sign locked 0000; done
check_has "the third wrong PIN locks the card" "$(page_value ud.error)" "$blocked"
sign locked "$CARD_PIN"
check_eq "a locked card: SignData fails" "$(cat "$out/ud")" "E:1000"
check_has "a locked card: the reason" "$(page_value ud.error)" "$blocked"
check "a locked card: no PIN dialog" bash -c '! grep -q GETPIN "$1"' _ "$CARD_PIN_LOG"

# This card does not change its PIN: the page gets a failure and its reason.
card_answers "$CARD_PIN" 13572468
run_page sign_steps.js "$out" "callx:n=GetUKeyCount" >/dev/null
run_page sign_steps.js "$out" "callx:v=SetUKeyVendor|s:$CARD_VENDORS" "callx:n=GetUKeyCount" \
  "callx:pin=ChangeUKeyPin|n:1" >/dev/null
check_eq "a refused PIN change: ChangeUKeyPin" "$(cat "$out/pin")" "E:1000"
check_has "a refused PIN change: the reason" "$(page_value pin.error)" \
  "This smart card does not support the requested feature."
card_answers cancel
run_page sign_steps.js "$out" "callx:v=SetUKeyVendor|s:$CARD_VENDORS" "callx:n=GetUKeyCount" \
  "callx:pin=ChangeUKeyPin|n:1" >/dev/null
check_has "a cancelled PIN change: the reason" "$(page_value pin.error)" \
  "The action was cancelled by the user."

quill_end
