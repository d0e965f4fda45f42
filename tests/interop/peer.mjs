// An interoperability peer driven by the C++ tests: one JSON command a line on stdin, one JSON
// answer a line on stdout. The first line out names the peer and its addresses. Ends when stdin
// closes, or after two minutes whatever happens, so no test leaves it running.
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { multiaddr } from '@multiformats/multiaddr'
import { createNode, serveRequests, sendAll, readAll, REQUEST_PROTOCOL, MAX_RESPONSE } from './node.mjs'

setTimeout(() => process.exit(2), 120000)

const node = await createNode()
await serveRequests(node)
const inboundPings = []
node.addEventListener('connection:open', (event) => {
  const connection = event.detail
  inboundPings.push({ peer: connection.remotePeer.toString(), direction: connection.direction })
})

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n')
out({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

function describe (connection) {
  return {
    peer: connection.remotePeer.toString(),
    addr: connection.remoteAddr.toString(),
    direction: connection.direction,
    encryption: connection.encryption,
    multiplexer: connection.multiplexer
  }
}

async function run (command) {
  switch (command.op) {
    case 'dial': {
      const connection = await node.dial(multiaddr(command.addr), { signal: AbortSignal.timeout(10000) })
      return describe(connection)
    }
    case 'ping': {
      const rtt = await node.services.ping.ping(multiaddr(command.addr), { signal: AbortSignal.timeout(20000) })
      return { rtt }
    }
    case 'request': {
      const stream = await node.dialProtocol(multiaddr(command.addr), REQUEST_PROTOCOL, { signal: AbortSignal.timeout(10000) })
      await sendAll(stream, Buffer.from(command.data))
      await stream.close()
      const answer = await readAll(stream, command.limit ?? MAX_RESPONSE)
      return {
        size: answer.length,
        head: answer.subarray(0, 64).toString(),
        sha256: createHash('sha256').update(answer).digest('hex')
      }
    }
    case 'connections':
      return { connections: node.getConnections().map(describe) }
    case 'hangup':
      await node.hangUp(multiaddr(command.addr))
      return {}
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
// Stopping gracefully waits on the remote; the test is over, so a short grace is enough.
setTimeout(() => process.exit(0), 300)
await node.stop()
process.exit(0)
