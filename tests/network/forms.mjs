// The byte forms the relay and the web service write and read: the CBOR envelopes of "/qz/1.0",
// BSON documents of a database dump, a zip archive, SS58 wallet texts and amounts at 12 places.
// Small writers of exactly what the test network needs; pure functions, no state.
import { createHash, randomBytes } from 'node:crypto'
import { deflateRawSync } from 'node:zlib'

// ---- CBOR: a one-entry map {key: text}, the envelope of a request ("req") or an answer ("res").

function cborHead (major, length) {
  if (length < 24) return Buffer.from([(major << 5) | length])
  if (length < 0x100) return Buffer.from([(major << 5) | 24, length])
  if (length < 0x10000) return Buffer.from([(major << 5) | 25, length >> 8, length & 0xff])
  const head = Buffer.alloc(5)
  head[0] = (major << 5) | 26
  head.writeUInt32BE(length, 1)
  return head
}

function cborText (text) {
  const bytes = Buffer.from(text, 'utf8')
  return Buffer.concat([cborHead(3, bytes.length), bytes])
}

export function writeEnvelope (key, text) {
  return Buffer.concat([cborHead(5, 1), cborText(key), cborText(text)])
}

// The text under `key` of a CBOR map of text keys and text values; null for anything else.
export function readEnvelope (bytes, key) {
  let at = 0
  const head = () => {
    if (at >= bytes.length) throw new Error('short')
    const first = bytes[at++]
    const major = first >> 5
    let length = first & 0x1f
    if (length === 24) { length = bytes[at]; at += 1 } else if (length === 25) { length = bytes.readUInt16BE(at); at += 2 } else if (length === 26) { length = bytes.readUInt32BE(at); at += 4 } else if (length > 26) throw new Error('unsupported length')
    return { major, length }
  }
  const text = () => {
    const { major, length } = head()
    if (major !== 3 || at + length > bytes.length) throw new Error('no text')
    const value = bytes.subarray(at, at + length).toString('utf8')
    at += length
    return value
  }
  try {
    const map = head()
    if (map.major !== 5) return null
    let found = null
    for (let i = 0; i < map.length; i++) {
      const name = text()
      const value = text()
      if (name === key) found = value
    }
    return found
  } catch {
    return null
  }
}

// ---- BSON. Values: string, boolean, null, Int32 (class below), BigInt or integer Number as
// int64, ObjectId, arrays and plain objects (keys in insertion order).

export class Int32 { constructor (value) { this.value = value } }
export class ObjectId { constructor (bytes = randomBytes(12)) { this.bytes = bytes } }

function cstring (text) { return Buffer.concat([Buffer.from(text, 'utf8'), Buffer.from([0])]) }

function element (name, value) {
  const key = cstring(name)
  if (typeof value === 'string') {
    const bytes = Buffer.from(value, 'utf8')
    const length = Buffer.alloc(4)
    length.writeInt32LE(bytes.length + 1)
    return Buffer.concat([Buffer.from([0x02]), key, length, bytes, Buffer.from([0])])
  }
  if (typeof value === 'boolean') return Buffer.concat([Buffer.from([0x08]), key, Buffer.from([value ? 1 : 0])])
  if (value === null || value === undefined) return Buffer.concat([Buffer.from([0x0a]), key])
  if (value instanceof Int32) {
    const bytes = Buffer.alloc(4)
    bytes.writeInt32LE(value.value)
    return Buffer.concat([Buffer.from([0x10]), key, bytes])
  }
  if (typeof value === 'bigint' || typeof value === 'number') {
    if (typeof value === 'number' && !Number.isInteger(value)) throw new Error(`no integer: ${value}`)
    const bytes = Buffer.alloc(8)
    bytes.writeBigInt64LE(BigInt(value))
    return Buffer.concat([Buffer.from([0x12]), key, bytes])
  }
  if (value instanceof ObjectId) return Buffer.concat([Buffer.from([0x07]), key, value.bytes])
  if (Array.isArray(value)) {
    const asObject = Object.fromEntries(value.map((item, index) => [String(index), item]))
    return Buffer.concat([Buffer.from([0x04]), key, writeBson(asObject)])
  }
  return Buffer.concat([Buffer.from([0x03]), key, writeBson(value)])
}

export function writeBson (object) {
  const body = Buffer.concat(Object.entries(object).map(([name, value]) => element(name, value)))
  const length = Buffer.alloc(4)
  length.writeInt32LE(body.length + 5)
  return Buffer.concat([length, body, Buffer.from([0])])
}

// A chain record read from its JSON as its BSON form: `salt` is a 32-bit integer, every other
// number a 64-bit one, everything else as it is.
export function recordToBson (value, name = '') {
  if (Array.isArray(value)) return value.map((item) => recordToBson(item))
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, recordToBson(item, key)]))
  }
  if (typeof value === 'number') return name === 'salt' ? new Int32(value) : BigInt(value)
  return value
}

// ---- Zip: deflated entries with their CRC-32, local headers and a central directory.

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

export function crc32 (bytes) {
  let c = 0xffffffff
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

// entries: [{name, data}] (a name ending in "/" is a folder entry without data).
export function writeZip (entries) {
  const locals = []
  const centrals = []
  let offset = 0
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8')
    const folder = entry.name.endsWith('/')
    const data = folder ? Buffer.alloc(0) : entry.data
    const packed = folder ? data : deflateRawSync(data)
    const method = folder ? 0 : 8
    const crc = crc32(data)
    const local = Buffer.alloc(30)
    local.writeUInt32LE(0x04034b50, 0)
    local.writeUInt16LE(20, 4)
    local.writeUInt16LE(0x0800, 6) // UTF-8 names
    local.writeUInt16LE(method, 8)
    local.writeUInt16LE(0x21, 12) // 1980-01-01
    local.writeUInt32LE(crc, 14)
    local.writeUInt32LE(packed.length, 18)
    local.writeUInt32LE(data.length, 22)
    local.writeUInt16LE(name.length, 26)
    locals.push(local, name, packed)
    const central = Buffer.alloc(46)
    central.writeUInt32LE(0x02014b50, 0)
    central.writeUInt16LE(0x031e, 4) // made by Unix
    central.writeUInt16LE(20, 6)
    central.writeUInt16LE(0x0800, 8)
    central.writeUInt16LE(method, 10)
    central.writeUInt16LE(0x21, 14)
    central.writeUInt32LE(crc, 16)
    central.writeUInt32LE(packed.length, 20)
    central.writeUInt32LE(data.length, 24)
    central.writeUInt16LE(name.length, 28)
    central.writeUInt32LE(((folder ? 0o40755 : 0o100644) << 16) >>> 0, 38)
    central.writeUInt32LE(offset, 42)
    centrals.push(central, name)
    offset += local.length + name.length + packed.length
  }
  const directory = Buffer.concat(centrals)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(entries.length, 8)
  end.writeUInt16LE(entries.length, 10)
  end.writeUInt32LE(directory.length, 12)
  end.writeUInt32LE(offset, 16)
  return Buffer.concat([...locals, directory, end])
}

// ---- SS58 wallet texts (address format 42) and base58.

const alphabet = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'

export function base58 (bytes) {
  let value = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'))
  let text = ''
  while (value > 0n) { text = alphabet[Number(value % 58n)] + text; value /= 58n }
  for (const byte of bytes) { if (byte !== 0) break; text = '1' + text }
  return text
}

export function ss58 (publicKey) {
  const body = Buffer.concat([Buffer.from([42]), Buffer.from(publicKey)])
  const sum = createHash('blake2b512').update(Buffer.concat([Buffer.from('SS58PRE'), body])).digest()
  return base58(Buffer.concat([body, sum.subarray(0, 2)]))
}

// ---- Amounts: decimal texts held as BigInt counts of 10^-12, cut (not rounded) to 12 places.

const SCALE = 12

export function toUnits (text) {
  const match = /^(-?)(\d*)(?:\.(\d*))?$/.exec(String(text).trim())
  if (!match) throw new Error(`no amount: ${text}`)
  const fraction = (match[3] ?? '').slice(0, SCALE).padEnd(SCALE, '0')
  const units = BigInt((match[2] || '0') + fraction)
  return match[1] === '-' ? -units : units
}

export function unitsText (units) {
  const negative = units < 0n
  const digits = (negative ? -units : units).toString().padStart(SCALE + 1, '0')
  return (negative ? '-' : '') + digits.slice(0, -SCALE) + '.' + digits.slice(-SCALE)
}
