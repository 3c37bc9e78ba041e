#!/bin/sh
# A pinentry for tests, speaking the Assuan protocol. Each GETPIN takes the first line of the
# file $QUILL_TEST_PINENTRY_ANSWERS and removes it: "cancel" answers as a cancelled dialog,
# "garbage" breaks the protocol, anything else is sent as the PIN's D line (already escaped).
# Every command line but the answers goes to $QUILL_TEST_PINENTRY_LOG when set.
log() { [ -z "${QUILL_TEST_PINENTRY_LOG:-}" ] || printf '%s\n' "$1" >>"$QUILL_TEST_PINENTRY_LOG"; }
echo "OK Pleased to meet you"
while IFS= read -r line; do
  log "$line"
  case "$line" in
    GETPIN)
      answer=$(head -n 1 "$QUILL_TEST_PINENTRY_ANSWERS")
      sed -i 1d "$QUILL_TEST_PINENTRY_ANSWERS"
      case "$answer" in
        cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
        garbage) echo "what?"; exit 1 ;;
        *) printf 'D %s\nOK\n' "$answer" ;;
      esac
      ;;
    BYE) echo "OK closing connection"; exit 0 ;;
    *) echo "OK" ;;
  esac
done
