# card_stack.sh: a private PC/SC stack for the smart-card tests, in a folder of the test's own:
# pcscd listening on its own socket with its own reader configuration (one vpcd reader with two
# slots on free ports), and one quill-cardemu process per card. Source it after lib.sh's
# quill_begin (it works in $WORK/pcsc and tears everything down, by PID, when the test ends).
#
#   card_stack_up                 start pcscd; exports PCSCLITE_CSOCK_NAME, so every PC/SC client
#                                 of the test (OpenSC in the module, opensc-tool) uses it
#   card_insert NAME SLOT [OPT...]  start the emulator of card NAME (folder $WORK/pcsc/NAME, made
#                                 with PIN $CARD_PIN at the first insert unless OPT says --pin) in
#                                 slot 0 or 1, and wait until pcscd sees the card
#   card_pull NAME                SIGTERM: the card leaves the reader; waits until pcscd sees it gone
#   card_freeze NAME / card_thaw NAME   SIGSTOP / SIGCONT: a card that stops answering, and again
#   card_serial NAME              the token serial number OpenSC shows for the card
#   card_cert NAME N              the DER certificate of the card's key N (CKA_ID 000N)
#   card_stack_down               end every emulator and pcscd (also run at exit)
#
# Needs pcscd, vsmartcard-vpcd, systemd-socket-activate, certutil and opensc-tool; `card_stack_up`
# skips the test when one is missing. QUILL_CARDEMU names the emulator program.

CARD_PIN=${CARD_PIN:-246810}
_card_dir=""
_card_pcscd=""
_card_port=0
declare -A _card_pids=()
_card_vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

_card_alive() { # pid: running and not a zombie
  [ -n "$1" ] && [ -r "/proc/$1/status" ] && ! grep -q '^State:.*Z' "/proc/$1/status"
}

# The slot's line of opensc-tool -l: "Yes" when the reader has a card.
_card_present() { # slot
  opensc-tool -l 2>/dev/null | awk -v n="Virtual PCD 00 0$1" 'index($0, n) { print $2 }' | grep -qx Yes
}

_card_wait() { # condition... : up to 10 s
  local i
  for i in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
}

card_stack_up() {
  local tool
  for tool in pcscd systemd-socket-activate certutil opensc-tool; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -f "$_card_vpcd" ] || skip "vsmartcard-vpcd is not installed"
  [ -x "${QUILL_CARDEMU:-}" ] || skip "no card emulator (QUILL_CARDEMU)"
  _card_dir="$WORK/pcsc"
  mkdir -p -m 700 "$_card_dir/readers"
  export PCSCLITE_CSOCK_NAME="$_card_dir/pcscd.comm"
  local try
  for try in 1 2 3 4 5; do
    # Two free ports side by side for the reader's two slots; another test may take them first,
    # so the reader's ports are checked once pcscd runs.
    _card_port=$((20000 + (RANDOM % 20000) * 2))
    if ss -ltn 2>/dev/null | grep -qE ":($_card_port|$((_card_port + 1))) "; then continue; fi
    printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:%d\nLIBPATH %s\nCHANNELID %d\n' \
      "$_card_port" "$_card_vpcd" "$_card_port" >"$_card_dir/readers/vpcd"
    rm -f "$PCSCLITE_CSOCK_NAME"
    # pcscd has no option for its socket: systemd-socket-activate makes it and execs pcscd (same
    # PID) at the first client.
    systemd-socket-activate -l "$PCSCLITE_CSOCK_NAME" pcscd -f -c "$_card_dir/readers" \
      >>"$_card_dir/pcscd.log" 2>&1 &
    _card_pcscd=$!
    _card_wait test -S "$PCSCLITE_CSOCK_NAME" || break
    opensc-tool -l >/dev/null 2>&1 || true
    if _card_wait _card_listening; then
      trap 'card_stack_down; _quill_cleanup' EXIT
      return 0
    fi
    kill "$_card_pcscd" 2>/dev/null; wait "$_card_pcscd" 2>/dev/null
  done
  echo "pcscd did not come up; its log:"; cat "$_card_dir/pcscd.log"
  exit 1
}

# Both of the reader's ports are open, by our pcscd.
_card_listening() {
  local out
  out=$(ss -ltnp 2>/dev/null | grep -E ":($_card_port|$((_card_port + 1))) ")
  [ "$(printf '%s\n' "$out" | grep -c "pid=$_card_pcscd,")" -eq 2 ]
}

card_insert() { # name slot [options...]
  local name=$1 slot=$2; shift 2
  local log="$_card_dir/$name.log"
  "$QUILL_CARDEMU" --dir "$_card_dir/$name" --port $((_card_port + slot)) --pin "$CARD_PIN" "$@" \
    >>"$log" 2>&1 &
  _card_pids[$name]=$!
  echo "$slot" >"$_card_dir/$name.slot"
  if ! _card_wait _card_present "$slot"; then
    echo "card $name did not come into slot $slot; its log:"; cat "$log"
    return 1
  fi
}

card_pull() { # name
  local pid=${_card_pids[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null; kill -CONT "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "_card_pids[$1]"
  _card_wait _card_absent "$(cat "$_card_dir/$1.slot")"
}
_card_absent() { ! _card_present "$1"; }

card_freeze() { kill -STOP "${_card_pids[$1]}"; }
card_thaw() { kill -CONT "${_card_pids[$1]}"; }

card_serial() { # name
  printf '0000%s' "$(head -c 12 "$_card_dir/$1/serial")"
}

card_cert() { # name n
  printf '%s' "$_card_dir/$1/key$2.der"
}

card_stack_down() {
  local name pid
  for name in "${!_card_pids[@]}"; do
    pid=${_card_pids[$name]}
    kill -TERM "$pid" 2>/dev/null; kill -CONT "$pid" 2>/dev/null
  done
  for name in "${!_card_pids[@]}"; do wait "${_card_pids[$name]}" 2>/dev/null; done
  _card_pids=()
  if [ -n "$_card_pcscd" ]; then
    kill -TERM "$_card_pcscd" 2>/dev/null; wait "$_card_pcscd" 2>/dev/null
    _card_pcscd=""
  fi
}

# A page kept open across steps (pages/card_session.js): session_start, then session_do STEP
# (the value in $SESSION_VALUE, the LastError text right after the call in $SESSION_ERROR), or
# session_value STEP (prints the value), then session_end.
_session_dir=""
_session_pid=""
session_start() {
  _session_dir="$WORK/session"
  mkdir -p "$_session_dir"
  rm -f "$_session_dir/in" "$_session_dir/out"
  mkfifo "$_session_dir/in" "$_session_dir/out"
  $QUILLHOST --module "$QUILL_MODULE" "$QUILL_CARD_PAGES/card_session.js" "$_session_dir" \
    >"$_session_dir/page.log" 2>&1 &
  _session_pid=$!
}
session_do() { # step
  local answer
  # Bounded, so a page that died cannot hang the test.
  answer=$(timeout 60 bash -c 'printf "%s" "$1" >"$2/in" && cat "$2/out"' _ "$1" "$_session_dir") || {
    echo "(no answer to $1; the page's log:)" >&2; cat "$_session_dir/page.log" >&2; return 1
  }
  SESSION_ERROR=${answer##*$'\n'}
  SESSION_VALUE=${answer%$'\n'*}
}
session_value() { session_do "$1" && printf '%s\n' "$SESSION_VALUE"; }
session_end() {
  [ -n "$_session_pid" ] || return 0
  timeout 10 bash -c 'printf end >"$1/in"' _ "$_session_dir" || kill "$_session_pid" 2>/dev/null
  wait "$_session_pid"
  local rc=$?
  _session_pid=""
  return $rc
}

# The vendor provider "Card Vendor" over OpenSC, and the test pinentry (tests/ukey) for its PINs:
# card_answers LINE... gives the next dialogs' answers; their commands are logged in $CARD_PIN_LOG.
CARD_VENDORS='<vendors><vendor csp="Card Vendor"/></vendors>'
card_setup_module() {
  printf 'Card Vendor = opensc-pkcs11\n' >"$QUILLMARK_HOME/ukey-providers.conf"
  export QUILLMARK_PINENTRY="$QUILL_TEST_PINENTRY"
  export QUILL_TEST_PINENTRY_ANSWERS="$WORK/pin-answers" QUILL_TEST_PINENTRY_LOG="$WORK/pin.log"
  CARD_PIN_LOG="$WORK/pin.log"
  : >"$QUILL_TEST_PINENTRY_ANSWERS"
}
card_answers() { printf '%s\n' "$@" >"$QUILL_TEST_PINENTRY_ANSWERS"; : >"$CARD_PIN_LOG"; }

# check_has DESCRIPTION TEXT PART: TEXT contains PART.
check_has() {
  case "$2" in
    *"$3"*) _pass "$1" ;;
    *) _fail "$1"; printf '    got:  %s\n    want: ...%s...\n' "$2" "$3" ;;
  esac
}
