#!/usr/bin/env bash
# Writes the listing tests' certificates as DER files into the directory given: self-signed, one
# shared RSA key, serial numbers starting 4837 so the tests can tell their own entries from
# whatever else a shared store holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scenarios/lib.sh"

mkdir -p "$1"
WORK=$(cd "$1" && pwd)
key="$WORK/key.pem"

cert() { make_self_signed "$1" "$2" "$3" "$key"; } # name, serial, subject
cert alice 4837a1 "/CN=Alice/OU=Retail/O=Bank/C=CN"
cert bob 4837b2 "/CN=Bob 张伟/O=Bank"
cert nokey 4837c3 "/CN=Nokey/O=Bank"
cert nocn 4837d4 "/O=Bank/OU=Nameless"
cert comma 4837e5 "/CN=Smith, John/O=Bank"
cert orven 4837f6 "/CN=Orven User/O=Bank"
# No CN attribute, but "CN=" and 600 letters inside a quoted description: a CN part past 512.
cert longcn 4837a9 "/O=Bank/description=CN=$(printf 'L%.0s' $(seq 1 600))"
touch "$WORK/stamp"
