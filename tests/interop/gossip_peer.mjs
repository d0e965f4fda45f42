// A js-libp2p gossipsub peer for the interoperability tests of our gossipsub, TLS and WebSocket
// code: one JSON command a line on stdin, one JSON answer a line on stdout; the first line out
// names the peer and its addresses. Configured as the node's network is: topic "Validators",
// strict signing, the message id is the payload, 120 s duplicate cache, history 20, fanout
// 30 s, flood publishing, at most 65,536 bytes read per message.
//
// Options: --security=noise|tls|both (default both, TLS first), --transport=tcp|ws (default tcp),
// --bench (no per-message records, only counts and arrival times).
// Ends when stdin closes, or after three minutes whatever happens.
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { noise } from '@chainsafe/libp2p-noise'
import { tls } from '@libp2p/tls'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'

setTimeout(() => process.exit(2), 180000)

const options = Object.fromEntries(process.argv.slice(2).map((arg) => {
  const [key, value] = arg.replace(/^--/, '').split('=')
  return [key, value ?? 'true']
}))
const security = options.security ?? 'both'
const transport = options.transport ?? 'tcp'
const bench = options.bench === 'true'
const TOPIC = 'Validators'

const encrypters = security === 'noise' ? [noise()] : security === 'tls' ? [tls()] : [tls(), noise()]
const node = await createLibp2p({
  addresses: { listen: [transport === 'ws' ? '/ip4/127.0.0.1/tcp/0/ws' : '/ip4/127.0.0.1/tcp/0'] },
  transports: transport === 'ws' ? [webSockets(), tcp()] : [tcp()],
  connectionEncrypters: encrypters,
  streamMuxers: [yamux()],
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
      allowPublishToZeroTopicPeers: false,
      maxInboundDataLength: 65536,
      // The large-message test sends beyond what the receiver accepts.
      maxOutboundBufferSize: 16 * 1024 * 1024
    })
  }
})
const pubsub = node.services.pubsub
pubsub.subscribe(TOPIC)

const received = []
let receivedCount = 0
const arrivals = []
pubsub.addEventListener('message', (event) => {
  const message = event.detail
  receivedCount++
  if (bench) {
    arrivals.push({ at: performance.timeOrigin + performance.now(), size: message.data.length, head: Buffer.from(message.data.subarray(0, 16)).toString() })
    return
  }
  received.push({
    topic: message.topic,
    type: message.type,
    from: message.from?.toString(),
    seqno: message.sequenceNumber?.toString(16),
    signature: message.signature ? Buffer.from(message.signature).toString('hex') : null,
    size: message.data.length,
    data: Buffer.from(message.data.subarray(0, 256)).toString()
  })
})

// Requests on "/qz/1.0": the bytes are recorded and answered with a fixed envelope.
const requests = []
await node.handle('/qz/1.0', async (stream) => {
  const chunks = []
  for await (const chunk of stream) chunks.push(chunk.subarray())
  const bytes = Buffer.concat(chunks)
  requests.push(bytes.toString('hex'))
  const answer = Buffer.from(options.answer ?? '{"wallet":"w","first_node":"No","is_alone":true,"status":"ok"}')
  // {"res": answer} in CBOR, the length in the two-byte form when it needs it.
  const head = answer.length < 24
    ? Buffer.from([0xa1, 0x63, 0x72, 0x65, 0x73, 0x60 + answer.length])
    : answer.length < 256
      ? Buffer.from([0xa1, 0x63, 0x72, 0x65, 0x73, 0x78, answer.length])
      : Buffer.from([0xa1, 0x63, 0x72, 0x65, 0x73, 0x79, answer.length >> 8, answer.length & 0xff])
  stream.send(Buffer.concat([head, answer]))
  await stream.close()
}, { maxInboundStreams: 100, maxOutboundStreams: 100 })

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n')
out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function run (command) {
  switch (command.op) {
    case 'dial': {
      const connection = await node.dial(multiaddr(command.addr), { signal: AbortSignal.timeout(10000) })
      return { encryption: connection.encryption, multiplexer: connection.multiplexer, addr: connection.remoteAddr.toString() }
    }
    case 'wait_subscriber': {
      const deadline = Date.now() + (command.timeout ?? 10000)
      while (Date.now() < deadline) {
        const subscribers = pubsub.getSubscribers(TOPIC).map((p) => p.toString())
        if (subscribers.includes(command.peer)) return { subscribers }
        await sleep(10)
      }
      throw new Error('no subscription from ' + command.peer)
    }
    case 'publish': {
      const data = command.size !== undefined ? Buffer.alloc(command.size, command.fill ?? 'z') : Buffer.from(command.data)
      const result = await pubsub.publish(TOPIC, data)
      return { recipients: result.recipients.length }
    }
    case 'publish_many': {
      // Numbered payloads "<prefix><i>:<send time ms>" padded to `size` bytes.
      const started = performance.timeOrigin + performance.now()
      for (let i = 0; i < command.count; i++) {
        const text = `${command.prefix}${i}:${performance.timeOrigin + performance.now()}:`
        const data = Buffer.alloc(Math.max(command.size ?? 0, text.length), 0x2e)
        data.write(text)
        await pubsub.publish(TOPIC, data)
        if (i % 64 === 63) await sleep(0)
      }
      return { started }
    }
    case 'messages':
      return { count: receivedCount, messages: received }
    case 'wait_messages': {
      const deadline = Date.now() + (command.timeout ?? 10000)
      while (receivedCount < command.count && Date.now() < deadline) await sleep(5)
      return { count: receivedCount, messages: bench ? [] : received }
    }
    case 'arrivals':
      return { count: receivedCount, arrivals }
    case 'requests':
      return { requests }
    case 'connections':
      return {
        connections: node.getConnections().map((c) => ({
          peer: c.remotePeer.toString(), encryption: c.encryption, addr: c.remoteAddr.toString()
        }))
      }
    default:
      throw new Error('unknown command ' + command.op)
  }
}

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  if (!line.trim()) continue
  try {
    out({ ok: true, ...(await run(JSON.parse(line))) })
  } catch (error) {
    out({ ok: false, error: String(error?.message ?? error) })
  }
}
await node.stop()
process.exit(0)
