#!/usr/bin/env bash
# The bridge end to end in real browsers: sets up a store with one RSA signer, then e2e.mjs drives
# headless Chromium and Firefox ESR (puppeteer-core) through the extension's test build, the page
# library on a page served on 127.0.0.1, and quillmark-bridge with the Linux module.
# Usage: tests/browser/e2e.sh BUILD_DIR [chromium|firefox|all]   (./quill test runs it)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: e2e.sh BUILD_DIR [chromium|firefox|all]}" && pwd)
QUILLCERT="$build/bin/quillcert"
QUILL_LIB="$here/../scenarios/lib.sh"
. "$QUILL_LIB"
quill_begin browser_e2e

make_ca bank rsa
make_cert alice bank --cn "Alice Browser"
check "alice imported into MY" import_pfx alice MY
check "bank CA added" add_cert CA "$WORK/bank.der"
public_key "$WORK/alice.pem" "$WORK/alice.pub"
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QUILL_WORK="$WORK" QUILL_BUILD="$build" QUILL_SERIAL QUILL_ISSUER
QUILL_SERIAL=$(serial_text "$WORK/alice.pem")
QUILL_ISSUER=$(serial_text "$WORK/bank.pem")
check "browsers" node "$here/e2e.mjs" "${2:-all}"
sed 's/^/    /' "$WORK/check.log"
quill_end
