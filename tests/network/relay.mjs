// The test network's relay: a js-libp2p peer on loopback (TCP, TLS and Noise, yamux, ping,
// identify, gossipsub on "Validators", "/qz/1.0") that validators dial, with the chain kept from
// the blocks it sees and served as a snapshot over plain HTTP on a port of its address: the one
// --snapshot-port names, else the one it had before, else a free one.
//
//   node relay.mjs --state=DIR --host=127.0.0.1 [--port=0] [--snapshot-delay=MS]
//
// It writes relay.json (peer id, multiaddr, wallet, ports) into DIR once it listens, keeps its
// identity and its chain in DIR across restarts, and logs one line per event to standard output.
// A control endpoint on an ephemeral port (written to relay.json) takes transactions from the web
// service ("POST /trx") and tells its state ("GET /state"). See README.md for what it answers.
import './polyfill.mjs'
import { createServer } from 'node:http'
import { existsSync, readFileSync, writeFileSync, appendFileSync, renameSync } from 'node:fs'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { tls } from '@libp2p/tls'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import {
  readEnvelope, writeEnvelope, writeBson, recordToBson, writeZip, ObjectId, ss58, toUnits, unitsText
} from './forms.mjs'

const TOPIC = 'Validators'
const PROTOCOL = '/qz/1.0'
const KEPT_HASHES = 20

const options = Object.fromEntries(process.argv.slice(2).map((arg) => {
  const [key, ...rest] = arg.replace(/^--/, '').split('=')
  return [key, rest.join('=') || 'true']
}))
const stateDir = options.state
const host = options.host ?? '127.0.0.1'
if (!stateDir) throw new Error('--state=DIR is required')
const log = (...parts) => console.log(new Date().toISOString(), ...parts)

// ---- identity and wallet, kept across restarts

const keyFile = join(stateDir, 'relay.key')
let privateKey
if (existsSync(keyFile)) {
  privateKey = privateKeyFromProtobuf(readFileSync(keyFile))
} else {
  privateKey = await generateKeyPair('Ed25519')
  writeFileSync(keyFile, privateKeyToProtobuf(privateKey), { mode: 0o600 })
}
const walletFile = join(stateDir, 'relay.wallet')
if (!existsSync(walletFile)) writeFileSync(walletFile, ss58(randomBytes(32)))
const wallet = readFileSync(walletFile, 'utf8').trim()

// ---- the chain and what follows from it

const chainFile = join(stateDir, 'chain.jsonl')
const chain = [] // blocks as parsed JSON, block i at index i - 1
const persons = new Map() // wallet text -> { balance: BigInt units, hashes: [] }
const validators = new Map() // peer id text -> { wallet, waiting, ip, join_date }
const outnodes = new Set()
let pending = [] // admitted transactions not yet in a block, as parsed JSON
let currentLeader = null

function person (walletText) {
  if (!persons.has(walletText)) persons.set(walletText, { balance: 0n, hashes: [] })
  return persons.get(walletText)
}

function remember (entry, hash) {
  if (entry.hashes.length >= KEPT_HASHES) entry.hashes.splice(0, entry.hashes.length - KEPT_HASHES)
  entry.hashes.push(hash)
}

// Admission as the validators do it: the sender pays value + fee at once; a repeated hash or a
// balance too small leaves the transaction out.
function admit (transaction) {
  const { from, value, fee } = transaction.data
  if (from === 'Coinbase') return false
  const sender = persons.get(from)
  const total = toUnits(value) + toUnits(fee)
  if (!sender || sender.hashes.includes(transaction.hash) || sender.balance < total) return false
  sender.balance -= total
  remember(sender, transaction.hash)
  return true
}

function credit (walletText, value, hash) {
  const entry = person(walletText)
  entry.balance += toUnits(value)
  remember(entry, hash)
}

function applyBlock (block) {
  const admitted = new Set(pending.map((t) => t.hash))
  for (const transaction of block.body.transactions) {
    if (!admitted.has(transaction.hash)) admit(transaction)
  }
  const coinbase = block.body.coinbase.data
  for (const payout of [coinbase.relay_fee, coinbase.reward, coinbase.validator_fee]) {
    if (persons.get(payout.data.to)?.hashes.includes(payout.hash)) continue
    credit(payout.data.to, payout.data.value, payout.hash)
  }
  for (const transaction of block.body.transactions) {
    credit(transaction.data.to, transaction.data.value, transaction.hash)
  }
  const inBlock = new Set(block.body.transactions.map((t) => t.hash))
  pending = pending.filter((t) => !inBlock.has(t.hash))
  const maker = validators.get(block.header.validator)
  if (maker) maker.waiting = block.header.number
}

// A block that extends the chain is kept; anything else (a repeat, a fork, a gap) is not.
function takeBlock (message, persist) {
  const block = message.block
  const last = chain.at(-1)
  const expected = last ? last.header.hash : 'This Is The Genesis Block'
  if (block.header.number !== chain.length + 1 || block.header.previous !== expected) return false
  chain.push(block)
  applyBlock(block)
  currentLeader = message.next_leader
  if (persist) appendFileSync(chainFile, JSON.stringify(message) + '\n')
  return true
}

if (existsSync(chainFile)) {
  for (const line of readFileSync(chainFile, 'utf8').split('\n')) {
    if (line.trim()) takeBlock(JSON.parse(line), false)
  }
  log('chain restored up to block', chain.length)
}

// ---- the libp2p node

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [`/ip4/${host}/tcp/${options.port ?? 0}`] },
  transports: [tcp()],
  connectionEncrypters: [tls(), noise()],
  streamMuxers: [yamux()],
  connectionManager: { maxConnections: 200 },
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({
      globalSignaturePolicy: 'StrictSign',
      msgIdFn: (message) => message.data,
      seenTTL: 120000,
      mcacheLength: 20,
      fanoutTTL: 30000,
      floodPublish: true,
      emitSelf: false,
      allowPublishToZeroTopicPeers: true,
      maxInboundDataLength: 65536
    })
  }
})
const pubsub = node.services.pubsub
pubsub.subscribe(TOPIC)
const peerId = node.peerId.toString()
const address = node.getMultiaddrs()[0].toString()

async function publish (object) {
  try {
    await pubsub.publish(TOPIC, Buffer.from(JSON.stringify(object)))
  } catch (error) {
    log('publish failed:', error.message)
  }
}

pubsub.addEventListener('message', (event) => {
  let message
  try {
    message = JSON.parse(Buffer.from(event.detail.data).toString('utf8'))
  } catch {
    return
  }
  const [variant] = Object.keys(message)
  const payload = message[variant]
  if (variant === 'BlockMessage') {
    const kept = takeBlock(payload, true)
    log('block', payload.block.header.number, 'from', payload.block.header.validator,
      kept ? 'kept' : 'not kept', 'next leader', payload.next_leader)
  } else if (variant === 'Transaction') {
    if (!pending.some((t) => t.hash === payload.hash) && admit(payload)) pending.push(payload)
    log('transaction', payload.hash)
  } else if (variant === 'SyncMessage') {
    learnValidator(payload, null)
  } else if (variant === 'Outnode') {
    validators.delete(payload.peerid)
    outnodes.add(payload.peerid)
  }
})

// ---- validators: learnt from their SyncMessage, announced to all, taken out when they leave

const connectedValidators = new Set()

function learnValidator (vsync, from) {
  if (outnodes.has(vsync.peerid)) return
  const known = validators.get(vsync.peerid)
  const record = known ?? {
    wallet: vsync.wallet,
    waiting: chain.filter((b) => b.header.validator === vsync.peerid).at(-1)?.header.number ?? 0,
    ip: vsync.ip ?? '',
    join_date: vsync.join_date ?? ''
  }
  validators.set(vsync.peerid, record)
  if (from) connectedValidators.add(from)
  log('validator', vsync.peerid, known ? 'known' : 'joined')
  announce(vsync.peerid)
}

// Every validator, the new one included, learns the record with its waiting count. Before the
// first block the count is not known yet, so the announcement waits for that block.
function announce (peer) {
  const send = () => {
    const record = validators.get(peer)
    if (!record) return
    publish({
      SyncMessage: {
        peerid: peer, msg: '', wallet: record.wallet, waiting: record.waiting, ip: record.ip, join_date: record.join_date
      }
    })
  }
  if (chain.length > 0) {
    send()
  } else {
    const timer = setInterval(() => { if (chain.length > 0) { clearInterval(timer); send() } }, 100)
  }
}

node.addEventListener('peer:disconnect', (event) => {
  const peer = event.detail.toString()
  if (!validators.has(peer)) return
  const leader = peer === currentLeader
  validators.delete(peer)
  connectedValidators.delete(peer)
  outnodes.add(peer)
  log('validator', peer, 'left', leader ? '(leader)' : '')
  publish({ Outnode: { peerid: peer, leader } })
})

await node.handle(PROTOCOL, async (stream, connection) => {
  const from = (connection ?? stream.connection)?.remotePeer?.toString() ?? null
  try {
    const chunks = []
    for await (const chunk of stream) chunks.push(chunk.subarray())
    const text = readEnvelope(Buffer.concat(chunks), 'req')
    let request = null
    try { request = JSON.parse(text) } catch {}
    const variant = request && typeof request === 'object' ? Object.keys(request)[0] : null
    let answer = JSON.stringify('unknown request')
    if (variant === 'Handshake') {
      const others = [...validators.keys()].filter((peer) => peer !== from && connectedValidators.has(peer))
      answer = JSON.stringify({
        wallet, first_node: chain.length === 0 ? 'Yes' : 'No', is_alone: others.length === 0, status: 'ok'
      })
      log('handshake from', from, answer)
    } else if (variant === 'SyncMessage') {
      learnValidator(request.SyncMessage, from)
      answer = JSON.stringify('synced')
    }
    stream.send(writeEnvelope('res', answer))
    await stream.close()
  } catch (error) {
    log('request failed:', error.message)
    stream.abort?.(error)
  }
}, { maxInboundStreams: 100, maxOutboundStreams: 100, runOnLimitedConnection: false })

// ---- the snapshot: a zip of BSON dump files built from the chain when it is asked for

let snapshotNumber = 0
const snapshots = new Map()

function dump (documents) {
  return Buffer.concat(documents.map((document) => writeBson({ _id: new ObjectId(), ...document })))
}

function buildSnapshot () {
  const files = {
    Blocks: chain.map((block) => recordToBson(block)),
    persons: [...persons].map(([walletText, entry]) => ({
      wallet: walletText, balance: unitsText(entry.balance), trxs_hashes: entry.hashes
    })),
    validators: [...validators].map(([peer, record]) => ({
      peerid: peer, wallet: record.wallet, waiting: BigInt(record.waiting), ip: record.ip, join_date: record.join_date
    })),
    outnodes: [...outnodes].map((peer) => ({ peerid: peer })),
    transactions: pending.map((transaction) => recordToBson(transaction)),
    raddress: [{ addr: address, wallet }]
  }
  const entries = [{ name: 'dump/' }, { name: 'dump/Quorvelane/' }]
  for (const [collection, documents] of Object.entries(files)) {
    entries.push({ name: `dump/Quorvelane/${collection}.bson`, data: dump(documents) })
  }
  const name = `Quorvelane-${Date.now()}-${++snapshotNumber}.zip`
  snapshots.set(name, writeZip(entries))
  while (snapshots.size > 4) snapshots.delete(snapshots.keys().next().value)
  return name
}

const snapshotServer = createServer((request, response) => {
  if (request.method === 'GET' && request.url === '/blockchain') {
    const name = buildSnapshot()
    log('snapshot', name, 'of', chain.length, 'blocks')
    response.writeHead(200, { 'Content-Type': 'application/json' })
    response.end(JSON.stringify({ status: 'success', url: `http://${host}:${snapshotPort}/snapshots/${name}`, zip_name: name }))
    return
  }
  const match = /^\/snapshots\/([^/]+)$/.exec(request.url)
  const zip = match && snapshots.get(match[1])
  if (request.method === 'GET' && zip) {
    // --snapshot-delay=MS (test tooling) sends the first half, waits, then the rest, so that
    // blocks can be made while a newcomer downloads.
    response.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': zip.length })
    const delay = Number(options['snapshot-delay'] ?? 0)
    if (delay > 0) {
      const half = Math.floor(zip.length / 2)
      response.write(zip.subarray(0, half))
      setTimeout(() => response.end(zip.subarray(half)), delay)
    } else {
      response.end(zip)
    }
    return
  }
  response.writeHead(404, { 'Content-Type': 'text/plain' })
  response.end('not found')
})
// The port is kept in the state folder, so that a relay that comes back is found where it was
// by the nodes that were told of it.
const snapshotPortFile = join(stateDir, 'snapshot.port')
const wantedSnapshotPort = Number(options['snapshot-port'] ??
  (existsSync(snapshotPortFile) ? readFileSync(snapshotPortFile, 'utf8').trim() : 0))
await new Promise((resolve, reject) => {
  snapshotServer.once('error', reject)
  snapshotServer.listen(wantedSnapshotPort, host, resolve)
})
const snapshotPort = snapshotServer.address().port
writeFileSync(snapshotPortFile, String(snapshotPort))

// ---- control: the web service hands over transactions; tests read the relay's state

const control = createServer((request, response) => {
  const chunks = []
  request.on('data', (chunk) => chunks.push(chunk))
  request.on('end', async () => {
    if (request.method === 'POST' && request.url === '/trx') {
      let transaction
      try { transaction = JSON.parse(Buffer.concat(chunks).toString('utf8')) } catch {}
      if (!transaction?.hash || !transaction?.data) {
        response.writeHead(400).end(JSON.stringify({ status: 'error', description: 'Invalid transaction' }))
        return
      }
      if (!pending.some((t) => t.hash === transaction.hash) && admit(transaction)) pending.push(transaction)
      await publish({ Transaction: transaction })
      log('transaction sent', transaction.hash)
      response.writeHead(200, { 'Content-Type': 'application/json' })
      response.end(JSON.stringify({ hash: transaction.hash, status: 'success', description: '' }))
      return
    }
    if (request.method === 'GET' && request.url === '/state') {
      response.writeHead(200, { 'Content-Type': 'application/json' })
      response.end(JSON.stringify({
        peer: peerId,
        blocks: chain.map((b) => ({ number: b.header.number, hash: b.header.hash, validator: b.header.validator })),
        leader: currentLeader,
        validators: [...validators].map(([peer, record]) => ({ peer, waiting: record.waiting })),
        connected: node.getPeers().map((p) => p.toString()),
        pending: pending.length,
        persons: Object.fromEntries([...persons].map(([w, e]) => [w, unitsText(e.balance)]))
      }))
      return
    }
    response.writeHead(404).end()
  })
})
await new Promise((resolve) => control.listen(0, host, resolve))

const info = {
  peer: peerId,
  addr: `${address}${address.includes('/p2p/') ? '' : `/p2p/${peerId}`}`,
  wallet,
  host,
  control: control.address().port,
  snapshot: snapshotPort
}
writeFileSync(join(stateDir, 'relay.json.tmp'), JSON.stringify(info, null, 2))
renameSync(join(stateDir, 'relay.json.tmp'), join(stateDir, 'relay.json'))
log('relay listening', info.addr, 'control', info.control)

const stop = async () => {
  log('relay stopping')
  snapshotServer.close()
  control.close()
  await node.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
