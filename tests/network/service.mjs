// The test network's web service over HTTPS (a certificate of the network's own CA):
//   GET  /api/relays  the relay list {"status":"success","data":[{"addr","wallet"}]} of every relay
//                     whose relay.json is in the state folder;
//   POST /jrpc/trx    a signed transaction from the send form, handed to a relay that gossips it;
//                     the answer is {"hash","status","description"}.
//
//   node service.mjs --state=DIR --host=127.0.0.1 --port=0 --cert=FILE --key=FILE
// writes service.json {host, port} into DIR once it listens; one log line per request.
import { createServer } from 'node:https'
import { request as httpRequest } from 'node:http'
import { existsSync, readFileSync, readdirSync, writeFileSync, renameSync } from 'node:fs'
import { join } from 'node:path'

const options = Object.fromEntries(process.argv.slice(2).map((arg) => {
  const [key, ...rest] = arg.replace(/^--/, '').split('=')
  return [key, rest.join('=') || 'true']
}))
const stateDir = options.state
const host = options.host ?? '127.0.0.1'
const log = (...parts) => console.log(new Date().toISOString(), ...parts)

// Relays are folders named relay* in the state folder, each with the relay.json it writes.
function relays () {
  return readdirSync(stateDir)
    .filter((name) => name.startsWith('relay'))
    .map((name) => join(stateDir, name, 'relay.json'))
    .filter((file) => existsSync(file))
    .map((file) => JSON.parse(readFileSync(file, 'utf8')))
}

function forward (relay, body) {
  return new Promise((resolve, reject) => {
    const call = httpRequest({ host: relay.host, port: relay.control, path: '/trx', method: 'POST', headers: { 'Content-Type': 'application/json' } }, (answer) => {
      const chunks = []
      answer.on('data', (chunk) => chunks.push(chunk))
      answer.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
    })
    call.on('error', reject)
    call.setTimeout(10000, () => call.destroy(new Error('relay did not answer')))
    call.end(body)
  })
}

const server = createServer({ cert: readFileSync(options.cert), key: readFileSync(options.key) }, (request, response) => {
  const chunks = []
  request.on('data', (chunk) => chunks.push(chunk))
  request.on('end', async () => {
    log(request.method, request.url)
    const json = (status, value) => {
      response.writeHead(status, { 'Content-Type': 'application/json' })
      response.end(JSON.stringify(value))
    }
    if (request.method === 'GET' && request.url === '/api/relays') {
      const list = relays().map((relay) => ({ addr: relay.addr, wallet: relay.wallet }))
      json(200, list.length > 0 ? { status: 'success', data: list } : { status: 'error', data: [] })
      return
    }
    if (request.method === 'POST' && request.url === '/jrpc/trx') {
      const list = relays()
      if (list.length === 0) {
        json(200, { hash: '', status: 'error', description: 'there is no any relay in the network!' })
        return
      }
      try {
        const relay = list[Math.floor(Math.random() * list.length)]
        response.writeHead(200, { 'Content-Type': 'application/json' })
        response.end(await forward(relay, Buffer.concat(chunks)))
      } catch (error) {
        json(200, { hash: '', status: 'error', description: `relay unreachable: ${error.message}` })
      }
      return
    }
    json(404, { status: 'error', description: 'not found' })
  })
})

server.listen(Number(options.port ?? 0), host, () => {
  const info = { host, port: server.address().port }
  writeFileSync(join(stateDir, 'service.json.tmp'), JSON.stringify(info))
  renameSync(join(stateDir, 'service.json.tmp'), join(stateDir, 'service.json'))
  log('web service listening', `${host}:${info.port}`)
})
process.on('SIGTERM', () => { server.close(); process.exit(0) })
