#!/usr/bin/env bash
# Remakes the zips that the tests read as real archivers write them (7-Zip from Debian's package
# 7zip, and Python's zipfile). The tests don't run this; the zips are committed beside it.
# - snapshot-deflate64.zip (7-Zip, Deflate64), snapshot-lzma.zip (Python's zipfile: lzma with the
#   end-of-payload marker, whose empty entry is a short lzma stream of its own) and
#   snapshot-lzma-7zip.zip (7-Zip, lzma without the end marker) each hold dump/snap/Quorvelane/
#   with Blocks.bson (the documents {"n": 0} to {"n": 299}), persons.bson ({"n": 0} to {"n": 2})
#   and an empty Empty.bson.
# - deflate64-blocks.zip (7-Zip, Deflate64 at its strongest setting): tiny.txt, a fixed-code
#   block; text.txt, repetitive words in several dynamic blocks; random.bin, 34,000 random bytes
#   twice over, stored blocks and then matches reaching back more than 32 KiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p dump/snap/Quorvelane blocks
python3 - <<'PY'
import random, struct, zipfile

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

r = random.Random(64)
block = bytes(r.getrandbits(8) for _ in range(34000))
open("blocks/random.bin", "wb").write(block * 2)
words = ["block", "validator", "relay", "quorvin", "ledger", "peer", "hash", "merkle", "stake"]
open("blocks/text.txt", "wb").write(" ".join(r.choice(words) for _ in range(9000)).encode())
open("blocks/tiny.txt", "wb").write(b"hello deflate64, hello deflate64, hello hello hello\n" * 2)
PY
7zz a -tzip -mm=Deflate64 snapshot-deflate64.zip dump >/dev/null
7zz a -tzip -mm=LZMA -meos=off snapshot-lzma-7zip.zip dump >/dev/null
(cd blocks && 7zz a -tzip -mm=Deflate64 -mx=9 ../deflate64-blocks.zip tiny.txt text.txt random.bin >/dev/null)
cp snapshot-lzma.zip snapshot-deflate64.zip snapshot-lzma-7zip.zip deflate64-blocks.zip "$here/"
