#!/usr/bin/env bash
# Cards that go away under a page: pulled while the page signs in a loop (every failed call says
# the key was removed, none "an internal error"), and one that stops answering (the call ends in
# bounded time with a clear error, the page goes on, and signs again once the card answers).
set -u
. "$QUILL_LIB"
. "$QUILL_CARD_LIB"
quill_begin cards_removal
card_stack_up
card_setup_module
card_insert one 0
card_insert two 1
$QUILLCERT add-token-certs --provider "Card Vendor" >/dev/null
for card in one two; do openssl x509 -inform DER -in "$(card_cert $card 1)" -out "$WORK/$card.pem"; done

# Pulled mid-run: the page signs in a loop while the card leaves.
session_start
session_do "set:CN=$(serial_text "$WORK/one.pem")" >/dev/null
session_do "set:HashAlgorithm=sha256" >/dev/null
session_do "set:SignData=pay 1.00" >/dev/null
card_answers "$CARD_PIN"
check_prefix "card one signs" "$(session_value get:SignData)" "UD65001:"
( session_value "repeat:SignData|300" >"$WORK/loop.txt" ) &
loop=$!
sleep 0.3
card_pull one
wait "$loop"
sort "$WORK/loop.txt" | uniq -c | sed "s/^/    loop: /"
check "the loop signed before the card left" grep -qx ok "$WORK/loop.txt"
check "and failed after" grep -qv '^ok$' "$WORK/loop.txt"
check "no call failed with an internal error" bash -c '! grep -qi "internal error" "$1"' _ "$WORK/loop.txt"
check "every failure says the card is gone" bash -c \
  'grep -v "^ok$" "$1" | grep -v -e "smart card has been removed" -e "no Smart Card is currently in the device" | { ! grep -q .; }' \
  _ "$WORK/loop.txt"
session_end

# A card that stops answering: the call ends within the limit, and the page stays usable.
export QUILLMARK_UKEY_TIMEOUT_MS=1500
session_start
session_do "set:CN=$(serial_text "$WORK/two.pem")" >/dev/null
session_do "set:HashAlgorithm=sha256" >/dev/null
session_do "set:SignData=pay 2.00" >/dev/null
card_answers "$CARD_PIN"
check_prefix "card two signs" "$(session_value get:SignData)" "UD65001:"
card_freeze two
start=$SECONDS
session_do get:SignData
check_eq "frozen: SignData fails" "$SESSION_VALUE" "E:1000"
check_has "frozen: the reason" "$SESSION_ERROR" \
  "The user-specified timeout value has expired."
check "frozen: within the limit (took $((SECONDS - start)) s)" test $((SECONDS - start)) -le 6
check_eq "frozen: the page goes on (GetUKeySNByCertSN answers)" \
  "$(session_value "call:GetUKeySNByCertSN|s:$(serial_text "$WORK/two.pem")")" ""
card_thaw two
check_prefix "answering again: card two signs" "$(session_value get:SignData)" "UD65001:"
check "the page ends cleanly" session_end

quill_end
