// js-to-js figures for the benchmark beside ours (bench/p2p): two js-libp2p nodes in this one
// process over loopback TCP with Noise and yamux.
//   node bench.mjs throughput <bytes>   one stream, <bytes> sent, timed until all were read
//   node bench.mjs roundtrips <count>   <count> request/response exchanges one after another
// Prints {"seconds": s, "bytes": n} or {"seconds": s, "count": n}.
import { createNode, serveRequests, sendAll, readAll, REQUEST_PROTOCOL } from './node.mjs'

setTimeout(() => process.exit(2), 120000)

const [mode, amountText] = process.argv.slice(2)
const amount = Number(amountText)
const a = await createNode()
const b = await createNode()
await serveRequests(b)
await b.handle('/bench/sink/1', async (stream) => {
  let received = 0
  for await (const chunk of stream) received += chunk.byteLength
  stream.send(Buffer.from(String(received)))
  await stream.close()
}, { maxInboundStreams: 100 })
const address = b.getMultiaddrs()[0]
await a.dial(address)

let result
if (mode === 'throughput') {
  const chunk = Buffer.alloc(65536, 1)
  const stream = await a.dialProtocol(address, '/bench/sink/1')
  const started = process.hrtime.bigint()
  for (let sent = 0; sent < amount; sent += chunk.length) {
    if (!stream.send(chunk.subarray(0, Math.min(chunk.length, amount - sent)))) await stream.onDrain()
  }
  await stream.close()
  const ack = await readAll(stream, 100)
  const seconds = Number(process.hrtime.bigint() - started) / 1e9
  if (Number(ack.toString()) !== amount) throw new Error('sink read ' + ack.toString())
  result = { seconds, bytes: amount }
} else if (mode === 'roundtrips') {
  const request = Buffer.alloc(100, 2)
  const started = process.hrtime.bigint()
  for (let i = 0; i < amount; i++) {
    const stream = await a.dialProtocol(address, REQUEST_PROTOCOL)
    await sendAll(stream, request)
    await stream.close()
    await readAll(stream, 10485760)
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9
  result = { seconds, count: amount }
} else {
  throw new Error('unknown mode ' + mode)
}
process.stdout.write(JSON.stringify(result) + '\n')
setTimeout(() => process.exit(0), 300)
await a.stop()
await b.stop()
process.exit(0)
