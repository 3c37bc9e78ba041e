#!/usr/bin/env bash
# The bridge by frames: sets up a store with one RSA signer (quillcert) and an allow-list, then
# host_frames.mjs (or the script named as the first argument, consent_frames.mjs) drives
# quillmark-bridge over its standard input and output.
# Environment (tests/browser/CMakeLists.txt): QUILL_BRIDGE, QUILL_FAKE_PINENTRY, QUILLCERT,
# QUILL_PLATFORM, QUILL_NODE, QUILL_LIB.
set -u
. "${QUILL_LIB:?}"
script=${1:-host_frames.mjs}
quill_begin "bridge_${script%%.mjs}"

make_ca bank rsa
make_cert alice bank --cn "Alice Bridge"
check "alice imported into MY" import_pfx alice MY
check "bank CA added" add_cert CA "$WORK/bank.der"
public_key "$WORK/alice.pem" "$WORK/alice.pub"

# The bridge's own allow-list, in the user's Quillmark folder (on both builds).
export QUILLMARK_HOME="$WORK/home"
mkdir -p -m 700 "$QUILLMARK_HOME"
cat >"$QUILLMARK_HOME/allowed-origins" <<LIST
# test origins
https://bank.example
HTTPS://Upper.Example:443
http://127.0.0.1:8443
http://plain.example
LIST
chmod 600 "$QUILLMARK_HOME/allowed-origins"  # the bridge reads no list others could write
# The private folder for the page's files.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

export QUILL_SERIAL QUILL_ISSUER QUILL_CERT_B64 QUILL_WORK="$WORK"
QUILL_SERIAL=$(serial_text "$WORK/alice.pem")
QUILL_ISSUER=$(serial_text "$WORK/bank.pem")
QUILL_CERT_B64=$(cert_base64 "$WORK/alice.pem")
pinentry=$QUILL_FAKE_PINENTRY
on_windows && pinentry=$(native_path "$pinentry")
export QUILL_PINENTRY_PATH="$pinentry"
export QUILL_CERT_PEM="$WORK/alice.pem" QUILL_ISSUER_PEM="$WORK/bank.pem"
check "frames" "$QUILL_NODE" "$(dirname "$0")/$script"
sed 's/^/    /' "$WORK/check.log"
quill_end
