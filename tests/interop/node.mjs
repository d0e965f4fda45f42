// A js-libp2p node the way the interoperability tests and benchmarks need it: TCP on loopback,
// Noise, yamux, ping, identify, and the request/response protocol answered by `answer`.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'

export const REQUEST_PROTOCOL = '/qz/1.0'
export const MAX_REQUEST = 1048576
export const MAX_RESPONSE = 10485760

export async function createNode () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { ping: ping(), identify: identify() }
  })
}

export async function sendAll (stream, bytes) {
  const piece = 65536
  for (let offset = 0; offset < bytes.length; offset += piece) {
    if (!stream.send(bytes.subarray(offset, offset + piece))) await stream.onDrain()
  }
}

// Reads a stream to its end; fails once more than `limit` bytes arrive.
export async function readAll (stream, limit) {
  const chunks = []
  let size = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    size += bytes.length
    if (size > limit) {
      stream.abort(new Error('stream exceeds the size limit'))
      throw new Error('stream exceeds the size limit')
    }
    chunks.push(bytes)
  }
  return Buffer.concat(chunks, size)
}

// "size:N" asks for an answer of N bytes; anything else is echoed after "echo:".
export function answerFor (request) {
  const text = request.toString()
  const match = /^size:(\d+)$/.exec(text)
  if (match) return Buffer.alloc(Number(match[1]), 0x61)
  return Buffer.from('echo:' + text)
}

export async function serveRequests (node) {
  await node.handle(REQUEST_PROTOCOL, async (stream) => {
    try {
      const request = await readAll(stream, MAX_REQUEST)
      await sendAll(stream, answerFor(request))
      await stream.close()
    } catch (error) {
      stream.abort(error)
    }
  }, { maxInboundStreams: 100, maxOutboundStreams: 100 })
}
