#!/usr/bin/env bash
# A USB key for the demo, set up on the spot: SoftHSM2 tokens (tests/ukey/make_tokens.sh) behind
# a vendor provider "Demo USB Key", their certificates registered in "MY" with quillcert
# add-token-certs. The demo's PIN dialog is a scripted pinentry that answers the demo token's PIN.
# Writes $DIR/demo-ukey.env (what quillhost needs in its environment) and $DIR/demo-ukey.json.
# Usage: QUILLMARK_HOME=DIR QUILLCERT=PROGRAM examples/setup_ukey.sh DIR   (./quill demo runs it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
home=${1:-${QUILLMARK_HOME:?QUILLMARK_HOME is not set}}
if ! command -v softhsm2-util >/dev/null || ! command -v pkcs11-tool >/dev/null; then
  echo "no USB key demo: softhsm2 and opensc are not installed"
  exit 0
fi
tokens="$home/demo-ukey"
"$top/tests/ukey/make_tokens.sh" "$tokens"
printf '# the demo'"'"'s vendor provider\nDemo USB Key = softhsm2\n' >"$QUILLMARK_HOME/ukey-providers.conf"
chmod 600 "$QUILLMARK_HOME/ukey-providers.conf"  # a list others could write is not read
# Alpha's PIN, for every signature the demo makes.
printf '1111\n1111\n1111\n1111\n' >"$tokens/pin-answers"
cat >"$home/demo-ukey.env" <<ENV
export SOFTHSM2_CONF='$tokens/softhsm2.conf'
export QUILLMARK_PINENTRY='$top/tests/ukey/test_pinentry.sh'
export QUILL_TEST_PINENTRY_ANSWERS='$tokens/pin-answers'
ENV
. "$home/demo-ukey.env"
"${QUILLCERT:?QUILLCERT is not set}" add-token-certs --provider "Demo USB Key" >/dev/null
printf '{"provider": "Demo USB Key", "serial": "00c0ffee01"}\n' >"$home/demo-ukey.json"
echo "demo USB key ready: SoftHSM2 tokens Alpha and Beta behind \"Demo USB Key\""
