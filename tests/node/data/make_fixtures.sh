#!/usr/bin/env bash
# Remakes the snapshot zips that the tests read as real archivers write them: a Deflate64 zip
# from 7-Zip (Debian package 7zip) and an lzma zip from Python's zipfile, whose empty entry is a
# short lzma stream of its own. Each holds dump/snap/Quorvelane/ with Blocks.bson (the documents
# {"n": 0} to {"n": 299}), persons.bson ({"n": 0} to {"n": 2}) and an empty Empty.bson. The tests
# don't run this; the zips are committed beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p dump/snap/Quorvelane
python3 - <<'PY'
import struct, zipfile

def dump(count):
    # {"n": int32} as mongodump writes it: length, element, terminator.
    return b"".join(struct.pack("<i", 12) + b"\x10n\x00" + struct.pack("<i", n) + b"\x00"
                    for n in range(count))

files = {"Blocks.bson": dump(300), "persons.bson": dump(3), "Empty.bson": b""}
for name, data in files.items():
    open("dump/snap/Quorvelane/" + name, "wb").write(data)
with zipfile.ZipFile("snapshot-lzma.zip", "w", zipfile.ZIP_LZMA) as z:
    for name in files:
        z.write("dump/snap/Quorvelane/" + name)
PY
7zz a -tzip -mm=Deflate64 snapshot-deflate64.zip dump >/dev/null
cp snapshot-lzma.zip snapshot-deflate64.zip "$here/"
