#!/usr/bin/env bash
# stage.mjs: without a key the id is the tree's public key's; with a packager's key the .crx is
# packed with it and every file names that key's id (read back from the .crx's own header); a key
# that is no private key stops the build with a message.
set -u
. "${QUILL_LIB:?}"
quill_begin package_stage
top=$(cd "$(dirname "$0")/../.." && pwd)
stage() { "$QUILL_NODE" "$top/packaging/stage.mjs" "$@"; }
# The id a CRX3 file is known by: its signed header data's crx_id, 16 bytes, digits as a-p.
crx_id() {
  "$QUILL_NODE" -e "
    const b = require('fs').readFileSync(process.argv[1]);
    if (b.toString('latin1', 0, 4) !== 'Cr24' || b.readUInt32LE(4) !== 3) process.exit(1);
    const header = b.subarray(12, 12 + b.readUInt32LE(8));
    // protobuf: walk the fields, find 10000 (signed_header_data), inside it field 1 (crx_id).
    function fields(buf) {
      const out = []; let i = 0;
      const varint = () => { let v = 0, s = 0, c; do { c = buf[i++]; v += (c & 0x7f) * 2 ** s; s += 7; } while (c & 0x80); return v; };
      while (i < buf.length) { const key = varint(); const wire = key % 8;
        if (wire === 2) { const n = varint(); out.push([Math.floor(key / 8), buf.subarray(i, i + n)]); i += n; }
        else if (wire === 0) varint(); else process.exit(1); }
      return out;
    }
    const signed = fields(header).find(([f]) => f === 10000)[1];
    const id = fields(signed).find(([f]) => f === 1)[1];
    console.log([...id.toString('hex')].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join(''));" "$1"
}
key_id() { # manifest.json: the id of its "key"
  "$QUILL_NODE" -e "
    const k = Buffer.from(require(process.argv[1]).key, 'base64');
    const h = require('crypto').createHash('sha256').update(k).digest('hex').slice(0, 32);
    console.log([...h].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join(''));" "$1"
}
origin_id() { sed -n 's#.*"chrome-extension://\([a-p]*\)/".*#\1#p' "$1"; }

stage "$WORK/plain" "$QUILL_VERSION" /usr/lib/quillmark/quillmark-bridge >/dev/null
tree_id=$(sed -n 's/.*"chromiumId": *"\([^"]*\)".*/\1/p' "$top/extension/common.json")
check_eq "without a key: the tree's id" "$(cat "$WORK/plain/extension-id")" "$tree_id"
check_eq "the unpacked extension's key gives it" "$(key_id "$WORK/plain/extension/chromium/manifest.json")" "$tree_id"
check_eq "the Chromium manifest names it" "$(origin_id "$WORK/plain/manifests/chromium.json")" "$tree_id"
check "no .crx without the packager's key" test ! -e "$WORK/plain/quillmark.crx"
check "the add-on is a zip with its manifest at the top" sh -c \
  "unzip -l '$WORK/plain/quillmark-bridge@quillmark.xpi' | grep -q ' manifest.json$'"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/packer.pem" 2>/dev/null
stage "$WORK/keyed" "$QUILL_VERSION" /usr/lib/quillmark/quillmark-bridge --key "$WORK/packer.pem" \
  --chromium "$QUILL_CHROMIUM" >/dev/null
id=$(cat "$WORK/keyed/extension-id")
check "the packager's key gives another id" test "$id" != "$tree_id"
check_eq "the .crx is known by that id" "$(crx_id "$WORK/keyed/quillmark.crx")" "$id"
check_eq "the unpacked extension's key is the packager's" "$(key_id "$WORK/keyed/extension/chromium/manifest.json")" "$id"
check_eq "the Chromium manifest names it" "$(origin_id "$WORK/keyed/manifests/chromium.json")" "$id"
check_eq "the .crx is readable by all" "$(stat -c %a "$WORK/keyed/quillmark.crx")" 644
check "the key is not copied into what is shipped" sh -c "! grep -rq 'PRIVATE KEY' '$WORK/keyed'"

printf 'not a key\n' >"$WORK/bad.pem"
check "a file that is no private key stops the staging" sh -c \
  "! '$QUILL_NODE' '$top/packaging/stage.mjs' '$WORK/bad' '$QUILL_VERSION' /x --key '$WORK/bad.pem' --chromium '$QUILL_CHROMIUM' 2>'$WORK/err' && grep -q 'cannot be read as a private key' '$WORK/err'"
check "a version other than the extension's stops the staging" sh -c \
  "! '$QUILL_NODE' '$top/packaging/stage.mjs' '$WORK/v' 9.9 /x 2>'$WORK/err' && grep -q 'one version for all' '$WORK/err'"
quill_end
