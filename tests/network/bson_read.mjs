// Reads one BSON document into plain values for the road's checks: strings, numbers (int32,
// int64 and doubles as Number), booleans, null, ObjectIds as hex text, arrays, nested documents.
export function readBson (bytes, start = 0) {
  const end = start + bytes.readInt32LE(start)
  const out = {}
  let at = start + 4
  while (at < end - 1) {
    const type = bytes[at++]
    const nameEnd = bytes.indexOf(0, at)
    const name = bytes.subarray(at, nameEnd).toString('utf8')
    at = nameEnd + 1
    let value
    switch (type) {
      case 0x01: value = bytes.readDoubleLE(at); at += 8; break
      case 0x02: {
        const length = bytes.readInt32LE(at)
        value = bytes.subarray(at + 4, at + 4 + length - 1).toString('utf8')
        at += 4 + length
        break
      }
      case 0x03:
      case 0x04: {
        const length = bytes.readInt32LE(at)
        const inner = readBson(bytes, at)
        value = type === 0x04 ? Object.values(inner) : inner
        at += length
        break
      }
      case 0x05: {
        const length = bytes.readInt32LE(at)
        value = bytes.subarray(at + 5, at + 5 + length).toString('hex')
        at += 5 + length
        break
      }
      case 0x07: value = bytes.subarray(at, at + 12).toString('hex'); at += 12; break
      case 0x08: value = bytes[at] !== 0; at += 1; break
      case 0x09: value = Number(bytes.readBigInt64LE(at)); at += 8; break
      case 0x0a: value = null; break
      case 0x10: value = bytes.readInt32LE(at); at += 4; break
      case 0x12: value = Number(bytes.readBigInt64LE(at)); at += 8; break
      default: throw new Error(`BSON type ${type} of ${name} is not read here`)
    }
    out[name] = value
  }
  return out
}
