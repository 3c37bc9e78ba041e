# lib.sh: shared functions of the end-to-end scenarios (and of the test fixtures made with openssl).
# Source it from a scenario with:   . "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
#
# Environment, as tests/scenarios/CMakeLists.txt passes it:
#   QUILLHOST, QUILLCERT  commands to run ("wine PROGRAM.exe" on the Windows build)
#   QUILL_MODULE          the module to load
#   QUILL_PLATFORM        "linux" or "windows"
#   QUILL_SCENARIO_DIR    the scenario folder (pages are in $QUILL_SCENARIO_DIR/pages)
#   QUILL_WINE_TEMPLATE   (windows) an initialised Wine prefix, copied for each scenario
#
# Functions (stable; other scenarios rely on them):
#   quill_begin NAME              start a scenario: private work folder $WORK (removed at exit), a
#                                 fresh QUILLMARK_HOME (linux) or a private copy of the Wine prefix
#                                 (windows); also usable without the programs (fixtures only)
#   quill_end                     print the summary; exits 1 if any check failed, else 0
#   skip REASON                   print why the scenario does not apply here and exit 0
#   on_windows / on_linux         true on that build
#   make_ca NAME [rsa|sm2]        self-signed CA: $WORK/NAME.key, NAME.pem, NAME.der
#   make_cert NAME CA [rsa|sm2] [--serial HEX] [--cn TEXT] [--expired] [--days N]
#                                 a user certificate issued by CA (made by make_ca): NAME.key,
#                                 NAME.pem, NAME.der and NAME.p12 (password in $PFX_PASSWORD_FILE);
#                                 --serial takes hexadecimal digits without "0x"; --expired makes
#                                 one valid only in 2020
#   make_self_signed NAME SERIAL SUBJECT [KEY]
#                                 a self-signed RSA certificate, DER only: $WORK/NAME.der, serial
#                                 SERIAL (hexadecimal digits without "0x"), the whole -subj text
#                                 SUBJECT as given (UTF-8 kept, no CN or O added); over KEY
#                                 (default $WORK/NAME.key), made first if missing, so several
#                                 certificates can share one key
#   serial_text CERT              the certificate's serial number text as the plug-in writes it:
#                                 lower-case hexadecimal, two digits per byte
#   cert_base64 CERT              the DER certificate in base64 on one line
#   public_key CERT OUT           the certificate's public key as PEM into OUT
#   import_pfx NAME [STORE] [PROVIDER] [CONTAINER]
#                                 $QUILLCERT import-pfx of $WORK/NAME.p12 into STORE (default "MY";
#                                 for sm2 certificates use "ORVEN" and $SM2_PROVIDER)
#   add_cert STORE CERT           $QUILLCERT add --store STORE CERT
#   native_path PATH              PATH as the module and the host see it (Z:\... on Windows)
#   run_page PAGE [ARGS...]       $QUILLHOST --module "$QUILL_MODULE" PAGE ARGS...; PAGE is a file in
#                                 $QUILL_SCENARIO_DIR/pages or a path; its output is printed and
#                                 kept in $WORK/page.txt (carriage returns removed); returns the
#                                 host's exit status. pages/sign_steps.js runs plug-in steps named
#                                 on its command line (see its header)
#   page_value KEY                the value of the line "KEY=value" that the page printed last
#   hex_to_file HEX OUT           write the bytes of a hexadecimal text into OUT
#   sm2_der_file HEX OUT          the plug-in's SM2 signature text (DER, as openssl reads it) as
#                                 bytes into OUT, unchanged, so openssl checks our encoding too
#   signature_part TEXT           the signature text of a "UD", "US" or "UF" result (checks its
#                                 length field; prints nothing and fails if it does not match)
#   check DESCRIPTION COMMAND...  run COMMAND; count and print PASS or FAIL
#   check_eq DESCRIPTION GOT WANT compare two texts; count and print PASS or FAIL
#   check_prefix DESCRIPTION GOT PREFIX
#
# Variables: WORK (the scenario's folder), PFX_PASSWORD_FILE (the PKCS#12 password, in a file so
# that it never appears on a command line). Constants: SM2_PROVIDER, RSA_PROVIDER, SM2_ID (the SM2
# distinguishing identifier).

SM2_PROVIDER="Quillmark SM2 Cryptographic Service Provider"
RSA_PROVIDER="Microsoft Enhanced Cryptographic Provider v1.0"
SM2_ID="1234567812345678"

QUILL_PLATFORM=${QUILL_PLATFORM:-linux}
_quill_passed=0
_quill_failed=0
_quill_name=""

on_windows() { [ "$QUILL_PLATFORM" = windows ]; }
on_linux() { [ "$QUILL_PLATFORM" != windows ]; }

_quill_cleanup() {
  if [ -n "${_quill_wine_prefix:-}" ]; then
    WINEPREFIX="$_quill_wine_prefix" wineserver -k >/dev/null 2>&1 || true
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

quill_begin() {
  _quill_name=${1:-scenario}
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/quill-${_quill_name}-XXXXXX")
  trap _quill_cleanup EXIT
  PFX_PASSWORD_FILE="$WORK/pfx.pass"
  printf 'quill-test\n' >"$PFX_PASSWORD_FILE"
  if on_windows; then
    if [ -n "${QUILL_WINE_TEMPLATE:-}" ] && [ -d "$QUILL_WINE_TEMPLATE" ]; then
      # A prefix just made by wineboot has its registry only in its wineserver's memory until the
      # server saves it; a copy taken before then has no registry at all (and no CryptoAPI).
      local waited=0
      while { [ ! -s "$QUILL_WINE_TEMPLATE/system.reg" ] || [ ! -s "$QUILL_WINE_TEMPLATE/user.reg" ]; } &&
        [ $waited -lt 120 ]; do
        sleep 1; waited=$((waited + 1))
      done
      _quill_wine_prefix="$WORK/wineprefix"
      cp -a --reflink=auto "$QUILL_WINE_TEMPLATE" "$_quill_wine_prefix"
      export WINEPREFIX="$_quill_wine_prefix"
    fi
    export WINEDEBUG=${WINEDEBUG:--all}
  else
    export QUILLMARK_HOME="$WORK/home"
    mkdir -m 700 "$QUILLMARK_HOME"
    # A throw-away home in a session without a keyring: its keys are stored unwrapped, by choice.
    export QUILLMARK_UNWRAPPED_KEYS=1
  fi
  echo "== scenario $_quill_name ($QUILL_PLATFORM)"
}

quill_end() {
  echo "== $_quill_name: $_quill_passed passed, $_quill_failed failed"
  [ "$_quill_failed" -eq 0 ] && exit 0
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 0
}

_pass() { _quill_passed=$((_quill_passed + 1)); echo "PASS: $1"; }
_fail() { _quill_failed=$((_quill_failed + 1)); echo "FAIL: $1"; }

check() {
  local what=$1; shift
  if "$@" >"$WORK/check.log" 2>&1; then _pass "$what"; else _fail "$what"; sed 's/^/    /' "$WORK/check.log"; fi
}

check_eq() {
  if [ "$2" = "$3" ]; then _pass "$1"; else _fail "$1"; echo "    got:  $2"; echo "    want: $3"; fi
}

check_prefix() {
  case "$2" in
    "$3"*) _pass "$1" ;;
    *) _fail "$1"; echo "    got:  ${2:0:200}"; echo "    want: $3..." ;;
  esac
}

# Subject key and signature options for one algorithm.
_quill_newkey() { # kind keyfile
  if [ "$1" = sm2 ]; then
    openssl genpkey -algorithm SM2 -out "$2" 2>/dev/null
  else
    # Wine 8 mangles an imported RSA key whose private parts are shorter than their full width (a
    # leading zero byte, about one key in fifty) and then signs wrongly; such keys are drawn again.
    local try
    for try in 1 2 3 4 5 6 7 8 9 10; do
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$2" 2>/dev/null
      _quill_rsa_full_width "$2" && break
    done
  fi
}
_quill_rsa_full_width() { # keyfile: every part of a 2048-bit key as wide as its field
  openssl rsa -in "$1" -noout -text 2>/dev/null | awk '
    function check() {
      h = hex; sub(/^00/, "", h)
      if (name ~ /^(modulus|privateExponent)$/ && length(h) != 512) bad = 1
      if (name ~ /^(prime1|prime2|exponent1|exponent2|coefficient)$/ && length(h) != 256) bad = 1
    }
    /^[A-Za-z0-9-]+:/ { if (name != "") check(); name = $1; sub(/:$/, "", name); hex = ""; next }
    /^ / { gsub(/[ :]/, ""); hex = hex $0 }
    END { check(); exit bad }'
}
_quill_sigopts() { # kind
  if [ "$1" = sm2 ]; then
    echo "-sm3 -sigopt distid:$SM2_ID"
  else
    echo "-sha256"
  fi
}

make_ca() {
  local name=$1 kind=${2:-rsa}
  _quill_newkey "$kind" "$WORK/$name.key" || return 1
  # shellcheck disable=SC2046
  openssl req -x509 -new -key "$WORK/$name.key" $(_quill_sigopts "$kind") -days 3650 \
    -subj "/CN=$name Test CA/O=Quillmark Tests" -out "$WORK/$name.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null || return 1
  echo "$kind" >"$WORK/$name.kind"
  openssl x509 -in "$WORK/$name.pem" -outform DER -out "$WORK/$name.der"
}

# A one-off openssl ca database in DB, with SERIAL as its next serial number; CA-LINES join the
# CA's section of DB/ca.cnf, and what comes on standard input follows as further sections.
_quill_ca_db() { # db serial ca-lines
  local db=$1
  mkdir -p "$db" && : >"$db/index.txt" && echo "$2" >"$db/serial"
  {
    cat <<CNF
[ca]
default_ca = quill_ca
[quill_ca]
database = $db/index.txt
serial = $db/serial
new_certs_dir = $db
default_md = sha256
policy = quill_policy
unique_subject = no
copy_extensions = none
CNF
    [ -z "$3" ] || printf '%s\n' "$3"
    printf '[quill_policy]\ncommonName = supplied\norganizationName = optional\n'
    cat
  } >"$db/ca.cnf"
}

make_cert() {
  local name=$1 ca=$2 kind=rsa
  shift 2
  case "${1:-}" in rsa | sm2) kind=$1; shift ;; esac
  local serial="" cn="$name" expired=0 days=825
  while [ $# -gt 0 ]; do
    case "$1" in
      --serial) serial=$2; shift 2 ;;
      --cn) cn=$2; shift 2 ;;
      --expired) expired=1; shift ;;
      --days) days=$2; shift 2 ;;
      *) echo "make_cert: unknown option $1" >&2; return 1 ;;
    esac
  done
  [ -n "$serial" ] || serial=$(openssl rand -hex 8 | sed 's/^./1/')
  local cakind
  cakind=$(cat "$WORK/$ca.kind")
  _quill_newkey "$kind" "$WORK/$name.key" || return 1
  # shellcheck disable=SC2046
  openssl req -new -key "$WORK/$name.key" $(_quill_sigopts "$kind") -subj "/CN=$cn/O=Quillmark Tests" \
    -out "$WORK/$name.csr" 2>/dev/null || return 1
  local vfy=""
  [ "$kind" = sm2 ] && vfy="-vfyopt distid:$SM2_ID"
  if [ $expired -eq 1 ]; then
    # openssl x509 cannot back-date; a one-off CA database can.
    local db="$WORK/$name.cadb"
    _quill_ca_db "$db" "$serial" "" </dev/null
    # shellcheck disable=SC2046
    openssl ca -batch -notext -config "$db/ca.cnf" -cert "$WORK/$ca.pem" -keyfile "$WORK/$ca.key" \
      $( [ "$cakind" = sm2 ] && echo "-md sm3 -sigopt distid:$SM2_ID" ) $vfy \
      -startdate 20200101000000Z -enddate 20201231000000Z -in "$WORK/$name.csr" \
      -out "$WORK/$name.pem" >/dev/null 2>&1 || return 1
  else
    # shellcheck disable=SC2046
    openssl x509 -req -in "$WORK/$name.csr" -CA "$WORK/$ca.pem" -CAkey "$WORK/$ca.key" \
      $(_quill_sigopts "$cakind") $vfy -set_serial "0x$serial" -days "$days" \
      -extfile <(printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n') \
      -out "$WORK/$name.pem" 2>/dev/null || return 1
  fi
  echo "$kind" >"$WORK/$name.kind"
  openssl x509 -in "$WORK/$name.pem" -outform DER -out "$WORK/$name.der" || return 1
  # 3DES and SHA-1 MAC: the PKCS#12 protection every CryptoAPI reads (Wine's and older Windows').
  openssl pkcs12 -export -inkey "$WORK/$name.key" -in "$WORK/$name.pem" -name "$name" \
    -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 \
    -passout "file:$PFX_PASSWORD_FILE" -out "$WORK/$name.p12" 2>/dev/null
}

make_self_signed() {
  local name=$1 serial=$2 subject=$3 key=${4:-$WORK/$1.key}
  [ -f "$key" ] || _quill_newkey rsa "$key" || return 1
  openssl req -new -x509 -utf8 -key "$key" -set_serial "0x$serial" -days 3650 -subj "$subject" \
    -outform DER -out "$WORK/$name.der"
}

serial_text() {
  local hex
  hex=$(openssl x509 -in "$1" -noout -serial | sed 's/^serial=//' | tr -d '\\\n ' | tr 'A-F' 'a-f')
  [ $(( ${#hex} % 2 )) -eq 1 ] && hex="0$hex"
  # CryptoAPI keeps the DER content bytes, so a serial whose top bit is set keeps its 0x00.
  case "$hex" in [89a-f]*) hex="00$hex" ;; esac
  echo "$hex"
}

cert_base64() {
  openssl x509 -in "$1" -outform DER | base64 -w0
}

public_key() {
  openssl x509 -in "$1" -noout -pubkey >"$2"
}

native_path() {
  if on_windows; then
    local p=$1
    case "$p" in /*) ;; *) p="$PWD/$p" ;; esac
    printf 'Z:%s\n' "${p//\//\\}"
  else
    printf '%s\n' "$1"
  fi
}

import_pfx() {
  local name=$1 store=${2:-MY} provider=${3:-} container=${4:-}
  local args=(import-pfx "$(native_path "$WORK/$name.p12")" --store "$store"
    --password-file "$(native_path "$PFX_PASSWORD_FILE")")
  [ -n "$provider" ] && args+=(--provider "$provider")
  [ -n "$container" ] && args+=(--container "$container")
  # shellcheck disable=SC2086
  ${QUILLCERT:?QUILLCERT is not set} "${args[@]}"
}

add_cert() {
  # shellcheck disable=SC2086
  ${QUILLCERT:?QUILLCERT is not set} add --store "$1" "$(native_path "$2")"
}

run_page() {
  local page=$1; shift
  [ -f "$page" ] || page="$QUILL_SCENARIO_DIR/pages/$page"
  local rc=0
  # shellcheck disable=SC2086
  ${QUILLHOST:?QUILLHOST is not set} --module "${QUILL_MODULE:?QUILL_MODULE is not set}" "$(native_path "$page")" "$@" >"$WORK/page.out" 2>"$WORK/page.err" || rc=$?
  tr -d '\r' <"$WORK/page.out" >"$WORK/page.txt"
  cat "$WORK/page.txt"
  [ -s "$WORK/page.err" ] && sed 's/^/  (stderr) /' "$WORK/page.err" | head -20
  return $rc
}

page_value() {
  grep "^$1=" "$WORK/page.txt" | tail -n1 | cut -d= -f2-
}

hex_to_file() {
  printf '%s' "$1" | xxd -r -p >"$2"
}

sm2_der_file() {
  hex_to_file "$1" "$2"
}

signature_part() {
  local LC_ALL=C  # the length fields count bytes
  local text=$1 head length
  case "$text" in
    UD65001:*)
      length=$((10#${text:8:8}))
      head=$((16 + length))
      ;;
    US65001:* | UF65001:*) head=8 ;;
    *) return 1 ;;
  esac
  length=$((10#${text:$head:8}))
  local sig=${text:$((head + 8))}
  [ ${#sig} -eq "$length" ] || return 1
  printf '%s\n' "$sig"
}

# Enrollment: a one-off CA database for `openssl ca` around a CA made by make_ca, and the round
# of pages/enroll_round.js with it.
#   enroll_round CA OUT CSP CONTAINER KEYSPEC KEYTYPE SUBJECT HASH DATAFILE
#                                 runs the page; when it has written OUT/req, issues the request
#                                 with CA (subject key identifier by hash, the request's
#                                 extensions not copied) into OUT/cert.pem, gives the page its
#                                 base64 (lines of 64, CR LF) and serial text, and waits for it
enroll_round() {
  local ca=$1 out=$2
  shift 2
  local db="$WORK/$ca.enrolldb"
  _quill_ca_db "$db" "$(openssl rand -hex 8 | sed 's/^./4/')" \
    "$(printf 'default_days = 30\nx509_extensions = quill_ext')" <<CNF
[quill_ext]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
keyUsage = critical,digitalSignature,keyEncipherment
CNF
  rm -f "$out/req" "$out/req.done" "$out/cert" "$out/cert.done"
  run_page enroll_round.js "$out" "$@" >/dev/null &
  local page=$! waited=0
  # The page marks its request whole with req.done (a file being written is already non-empty).
  while [ ! -e "$out/req.done" ] && [ $waited -lt 600 ] && kill -0 $page 2>/dev/null; do
    sleep 0.1; waited=$((waited + 1))
  done
  local cakind vfy=""
  cakind=$(cat "$WORK/$ca.kind")
  [ "$cakind" = sm2 ] && vfy="-vfyopt distid:$SM2_ID -sigopt distid:$SM2_ID -md sm3"
  tr -d '\r' <"$out/req" | base64 -d >"$out/req.der" 2>/dev/null
  openssl req -inform DER -in "$out/req.der" -out "$out/req.pem" 2>/dev/null
  # shellcheck disable=SC2086
  openssl ca -batch -notext -config "$db/ca.cnf" -cert "$WORK/$ca.pem" -keyfile "$WORK/$ca.key" \
    $vfy -in "$out/req.pem" -out "$out/cert.pem" >"$out/ca.log" 2>&1
  openssl x509 -in "$out/cert.pem" -outform DER 2>/dev/null | base64 -w 64 | sed 's/$/\r/' >"$out/cert"
  serial_text "$out/cert.pem" | tr -d '\n' >"$out/serial"
  : >"$out/cert.done"
  wait $page
}
