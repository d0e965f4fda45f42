// Gossip benchmark between two js-libp2p nodes in this process (TCP, Noise, yamux, gossipsub
// configured as the node's network is): a burst of `count` messages for the rate, then
// `samples` messages one at a time for the publish-to-delivery latency. Prints one JSON line:
// { rate, median_us, p99_us }. Arguments: count samples size.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'

setTimeout(() => process.exit(2), 170000)
const [count = 5000, samples = 500, size = 256] = process.argv.slice(2).map(Number)
const TOPIC = 'Validators'

async function make () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      pubsub: gossipsub({
        globalSignaturePolicy: 'StrictSign',
        msgIdFn: (message) => message.data,
        seenTTL: 120000,
        mcacheLength: 20,
        fanoutTTL: 30000,
        floodPublish: true,
        emitSelf: false,
        maxOutboundBufferSize: 256 * 1024 * 1024
      })
    }
  })
}

const a = await make()
const b = await make()
a.services.pubsub.subscribe(TOPIC)
b.services.pubsub.subscribe(TOPIC)
await a.dial(b.getMultiaddrs()[0])
while (!a.services.pubsub.getSubscribers(TOPIC).some((p) => p.equals(b.peerId))) {
  await new Promise((resolve) => setTimeout(resolve, 10))
}

let received = 0
let onMessage = null
b.services.pubsub.addEventListener('message', (event) => {
  received++
  onMessage?.(event.detail)
})

const payload = (tag, i) => {
  const data = Buffer.alloc(size, 0x2e)
  data.write(`${tag}${i}:${process.hrtime.bigint()}:`)
  return data
}

// Rate: a burst, timed until the last message arrives.
const started = process.hrtime.bigint()
const allArrived = new Promise((resolve) => { onMessage = () => { if (received >= count) resolve() } })
for (let i = 0; i < count; i++) {
  await a.services.pubsub.publish(TOPIC, payload('burst', i))
}
await allArrived
const seconds = Number(process.hrtime.bigint() - started) / 1e9

// Latency: one message at a time.
const latencies = []
for (let i = 0; i < samples; i++) {
  const arrived = new Promise((resolve) => { onMessage = (message) => resolve(message) })
  const sent = process.hrtime.bigint()
  await a.services.pubsub.publish(TOPIC, payload('latency', i))
  await arrived
  latencies.push(Number(process.hrtime.bigint() - sent) / 1000)
}
latencies.sort((x, y) => x - y)
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))]
process.stdout.write(JSON.stringify({ rate: count / seconds, median_us: pick(0.5), p99_us: pick(0.99) }) + '\n')
await a.stop()
await b.stop()
process.exit(0)
