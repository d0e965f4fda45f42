// The network road: real nodes on the local test network (network.sh), one scenario a run.
//
//   node road.mjs <scenario> <network_node> <quorvelane_test|none> <work folder>
//
// Scenarios: first_node_under_xvfb, second_node_joins, transfers, turns, relay_goes_away,
// leader_killed_under_xvfb, join_from_start_folder_under_xvfb. Each checks the nodes' events,
// their databases (read with sqlite3, the documents decoded from BSON) and their log files,
// prints what it measured as "MEASURE" lines and ends with "PASS"; a failure prints the nodes'
// output and ends with code 1. Every scenario gets a loopback address of its own, so the relay's
// fixed snapshot port never clashes.
import { spawn, execFileSync } from 'node:child_process'
import { mkdirSync, rmSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { readBson } from './bson_read.mjs'
import { toUnits, unitsText } from './forms.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const [scenario, headlessProgram, guiProgram, workRoot] = process.argv.slice(2)
const netDir = join(workRoot, `net-${scenario}`)
const netHost = `127.${100 + (process.pid % 100)}.${process.pid % 250 + 1}.1`
const started = Date.now()
const nodes = []
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const seconds = (ms) => (ms / 1000).toFixed(1)
const REWARD = toUnits('50')

// ---- the network

function net (...args) {
  return execFileSync('bash', [join(here, 'network.sh'), ...args], {
    env: { ...process.env, QV_NET_DIR: netDir, QV_NET_HOST: netHost, QV_PROGRAM: guiProgram },
    encoding: 'utf8',
    timeout: 120000
  })
}

function relayState () {
  const info = JSON.parse(readFileSync(join(netDir, 'relay1', 'relay.json'), 'utf8'))
  return JSON.parse(execFileSync('curl', ['-s', '--max-time', '10', `http://${netHost}:${info.control}/state`], { encoding: 'utf8' }))
}

// ---- one copy of the program: the headless one, or the real one under Xvfb

class Node {
  constructor (name, kind, phrase = null) {
    this.name = name
    this.kind = kind
    this.events = [] // {name, payload, at}
    this.replies = new Map()
    this.lines = []
    this.keys = null
    this.ended = false
    this.nextId = 1
    const k = nodes.length + 1
    this.dir = join(netDir, `node${k}`)
    // Its data folder (QV_DATA_DIR from network.sh env), and the folder it is started in.
    this.work = join(this.dir, 'work')
    this.startFolder = this.work
    for (const sub of ['work', 'home', 'runtime']) mkdirSync(join(this.dir, sub), { recursive: true, mode: 0o700 })
    const env = { ...process.env }
    for (const line of net('env', String(k)).trim().split('\n')) {
      const at = line.indexOf('=')
      env[line.slice(0, at)] = line.slice(at + 1)
    }
    env.HOME = join(this.dir, 'home')
    env.XDG_RUNTIME_DIR = join(this.dir, 'runtime')
    if (phrase) env.QV_NODE_PHRASE = phrase
    if (kind === 'gui') {
      const probe = join(this.dir, 'probe.js')
      writeFileSync(probe, `const QV_NET = ${JSON.stringify({ phrase })};\n` + readFileSync(join(here, 'node_probe.js'), 'utf8'))
      env.QV_TEST_PROBE_SCRIPT = probe
      const display = freeDisplay()
      this.xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], { stdio: 'ignore' })
      env.DISPLAY = `:${display}`
      this.waitDisplay = waitFor(() => existsSync(`/tmp/.X11-unix/X${display}`), 20000, 'Xvfb display')
      this.program = guiProgram
    } else {
      this.program = headlessProgram
    }
    this.env = env
    nodes.push(this)
  }

  async launch () {
    if (this.waitDisplay) await this.waitDisplay
    this.launchedAt = Date.now()
    this.process = spawn(this.program, [], { cwd: this.startFolder, env: this.env, stdio: ['pipe', 'pipe', 'pipe'] })
    this.process.on('exit', () => { this.ended = true })
    let buffered = ''
    const take = (chunk) => {
      buffered += chunk
      let at
      while ((at = buffered.indexOf('\n')) >= 0) {
        this.line(buffered.slice(0, at))
        buffered = buffered.slice(at + 1)
      }
    }
    this.process.stdout.setEncoding('utf8').on('data', take)
    this.process.stderr.setEncoding('utf8').on('data', (chunk) => this.lines.push(...chunk.split('\n').map((l) => 'stderr ' + l)))
    await waitFor(() => this.keys, 60000, `${this.name}: keys`)
    return this
  }

  line (text) {
    this.lines.push(text)
    if (this.lines.length > 4000) this.lines.splice(0, 1000)
    const at = Date.now()
    if (text.startsWith('KEYS ')) this.keys = JSON.parse(text.slice(5))
    else if (text.startsWith('EVENT ')) {
      const rest = text.slice(6)
      const space = rest.indexOf(' ')
      this.events.push({ name: rest.slice(0, space), payload: JSON.parse(rest.slice(space + 1)), at })
    } else if (text.startsWith('REPLY ')) {
      const [, id, outcome, ...json] = text.split(' ')
      this.replies.set(Number(id), { ok: outcome === 'ok', value: JSON.parse(json.join(' ')) })
    } else if (text.startsWith('QVTEST ')) {
      const message = JSON.parse(text.slice(7))
      if (message.step === 'keys') this.keys = message.keys
      if (message.event) this.events.push({ name: message.event, payload: message.payload, at })
      if (message.step === 'ended') this.replies.set('start', { ok: true, value: message.answer })
      if (message.step === 'probe-error') this.lines.push('PROBE ERROR ' + message.error)
    }
  }

  // Headless copies take commands; the real program runs `start` itself through its probe.
  command (cmd, args) {
    const id = this.nextId++
    this.process.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
    return id
  }

  async call (cmd, args, timeout = 30000) {
    const id = this.command(cmd, args)
    await waitFor(() => this.replies.has(id), timeout, `${this.name}: answer to ${cmd}`)
    return this.replies.get(id)
  }

  start () {
    this.startedAt = Date.now()
    if (this.kind !== 'gui') this.command('start', { private: this.keys.private, public: this.keys.public })
  }

  send (to, value) {
    return this.call('send_transaction', { privateKey: this.keys.private, publicKey: this.keys.public, to: to.keys.public, value })
  }

  find (name, payload, from = 0) {
    return this.events.findIndex((event, index) => index >= from && event.name === name &&
      (payload === undefined || (typeof payload === 'function' ? payload(event.payload) : event.payload === payload)))
  }

  async event (name, payload, timeout = 60000, from = 0) {
    await waitFor(() => this.find(name, payload, from) >= 0, timeout, `${this.name}: event ${name} ${typeof payload === 'function' ? '(test)' : payload ?? ''}`)
    return this.events[this.find(name, payload, from)]
  }

  payloads (name) { return this.events.filter((event) => event.name === name).map((event) => event.payload) }
  get peerId () { return this.payloads('peerid').at(-1) }
  get lastBlock () { return Number(this.payloads('block').at(-1) ?? 0) }
  log () { return existsSync(join(this.work, 'quorvelane.log')) ? readFileSync(join(this.work, 'quorvelane.log'), 'utf8') : '' }
  store () { return readStore(join(this.work, 'Quorvelane.db')) }

  kill () {
    if (this.process && !this.ended) this.process.kill('SIGKILL')
    if (this.xvfb && this.xvfb.exitCode === null) this.xvfb.kill()
  }
}

function freeDisplay () {
  let n = 100 + (process.pid % 50) * 10
  while (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`) || nodes.some((node) => node.env?.DISPLAY === `:${n}`)) n++
  return n
}

async function waitFor (test, timeout, what) {
  const deadline = Date.now() + timeout
  while (Date.now() < deadline) {
    const value = test()
    if (value) return value
    await sleep(50)
  }
  throw new Error(`timed out after ${seconds(timeout)} s waiting for ${what}`)
}

// Every collection of a node's database: {name: [documents]}, read beside the running node.
function readStore (file) {
  const sql = (query) => execFileSync('sqlite3', ['-readonly', '-separator', '\t', file, query], { encoding: 'utf8', timeout: 20000 })
  const collections = {}
  for (const row of sql('select id, hex(name) from qv_collections').trim().split('\n').filter(Boolean)) {
    const [id, name] = row.split('\t')
    collections[Buffer.from(name, 'hex').toString('utf8')] =
      sql(`select hex(doc) from c${id} order by seq`).trim().split('\n').filter(Boolean).map((hex) => readBson(Buffer.from(hex, 'hex')))
  }
  return collections
}

function check (condition, message) {
  if (!condition) throw new Error(message)
}

function equal (actual, expected, what) {
  const text = (value) => JSON.stringify(value, (key, item) => typeof item === "bigint" ? unitsText(item) : item)
  const a = text(actual)
  const e = text(expected)
  check(a === e, `${what}: ${a} is not ${e}`)
}

const blockHashes = (store) => (store.Blocks ?? []).map((block) => `${block.header.number}:${block.header.hash}`).sort()
const balanceOf = (store, wallet) => (store.persons ?? []).find((person) => person.wallet === wallet)?.balance
const measure = (what, value) => console.log(`MEASURE ${scenario}: ${what} ${value}`)

// What each wallet holds after the blocks in the store, computed from the amounts alone: every
// block pays its maker 50 and the validator's half of the fees, every transfer costs its sender
// the value and 1% and gives its recipient the value.
function expectedBalances (store, walletOfPeer) {
  const balances = new Map()
  const add = (wallet, units) => balances.set(wallet, (balances.get(wallet) ?? 0n) + units)
  for (const block of store.Blocks) {
    let fees = 0n
    for (const transfer of block.body.transactions) {
      const value = toUnits(transfer.data.value)
      const fee = value / 100n
      equal(unitsText(toUnits(transfer.data.fee)), unitsText(fee), `fee of ${transfer.hash}`)
      fees += fee
      add(transfer.data.from, -(value + fee))
      add(transfer.data.to, value)
    }
    const relayShare = fees / 2n
    add(walletOfPeer(block.header.validator), REWARD + fees - relayShare)
    add(block.body.coinbase.data.relay_wallet, relayShare)
  }
  return balances
}

async function startSynced (node, { alone }) {
  await node.launch()
  node.start()
  await node.event('status', alone ? 'Syncing Completed' : 'Not Your turn!', 120000)
  node.joinedAt = Date.now()
  return node
}

// Sends two transfers from `from` so that a block is made; waits for every node to apply it.
async function blockOf (from, to, values, everyone) {
  const next = Math.max(...everyone.map((node) => node.lastBlock)) + 1
  for (const value of values) {
    const reply = await from.send(to, value)
    check(reply.ok && JSON.parse(reply.value).status === 'success', `${from.name} sends ${value}: ${JSON.stringify(reply.value)}`)
  }
  for (const node of everyone) await node.event('block', String(next), 150000)
  return next
}

// ---- the scenarios

const scenarios = {
  async first_node_under_xvfb () {
    const a = await new Node('first', 'gui').launch()
    a.start()
    await a.event('block', '1', 120000)
    const balance = await a.event('balance', undefined, 30000)
    const store = await waitFor(() => { const s = a.store(); return s.persons?.length ? s : null }, 20000, 'the first node\'s wallets')
    equal(store.Blocks.length, 1, 'blocks stored')
    const block = store.Blocks[0]
    equal(block.header.previous, 'This Is The Genesis Block', 'block 1 previous')
    equal(block.header.validator, a.peerId, 'block 1 validator')
    const relay = relayState()
    equal(relay.blocks.map((b) => b.hash), [block.header.hash], 'the relay\'s chain')
    const reward = block.body.coinbase.data.reward.data.value
    check(toUnits(reward) === REWARD, `reward ${reward}`)
    equal(toUnits(balanceOf(store, a.keys.public)), REWARD, 'own balance in the store')
    equal(toUnits(balance.payload), REWARD, 'balance event')
    equal(toUnits(relay.persons[a.keys.public]), REWARD, 'the relay\'s account of the wallet')
    check(a.log().includes("It's our turn in response"), 'log line of the turn')
    measure('first block after the program started (s)', seconds(a.events[a.find('block', '1')].at - a.launchedAt))
  },

  async second_node_joins () {
    const a = await startSynced(new Node('first', 'headless'), { alone: true })
    await a.event('block', '1')
    const b = await new Node('second', 'headless').launch()
    b.start()
    // While the newcomer downloads (the relay pauses halfway), the first node makes blocks 2, 3.
    await b.event('status', (text) => text.startsWith('Downloading Blockchain...'), 60000)
    await blockOf(a, b, ['1', '2'], [a])
    await blockOf(a, b, ['3', '4'], [a])
    check(b.find('status', 'Blockchain downloaded.') < 0, 'the download ended before blocks 2 and 3')
    await b.event('status', 'Blockchain inserted to mongodb successfully.', 60000)
    await b.event('status', 'Not Your turn!', 60000)
    const joined = Date.now()
    await b.event('turn', 'false')
    const restored = b.payloads('status').filter((text) => text.startsWith('Inserted BSON file: ')).map((t) => t.slice(20)).sort()
    equal(restored, ['Blocks.bson', 'outnodes.bson', 'persons.bson', 'transactions.bson', 'validators.bson'], 'restored files')
    check(!b.payloads('status').includes('Inserted BSON file: raddress.bson'), 'raddress restored')
    // Blocks 2 and 3 arrived during the download and were stored after the restore, in order.
    const stores = await waitFor(() => {
      const sa = a.store()
      const sb = b.store()
      return sb.Blocks?.length === 3 ? [sa, sb] : null
    }, 30000, 'blocks 2 and 3 in the newcomer\'s store')
    equal(blockHashes(stores[1]), blockHashes(stores[0]), 'block hashes of both nodes')
    equal(stores[1].Blocks.map((block) => block.header.number), [1, 2, 3], 'newcomer\'s block order')
    equal(toUnits(balanceOf(stores[1], b.keys.public)), toUnits('10'), 'newcomer\'s balance from the blocks')
    check(b.find('status', 'Is Your turn!') < 0, 'the newcomer took a turn')
    check(b.log().includes('Not alone and turn off'), 'newcomer log line')
    measure('join from start to waiting for its turn (s)', seconds(joined - b.startedAt))
  },

  async transfers () {
    const a = await startSynced(new Node('first', 'headless'), { alone: true })
    const b = await startSynced(new Node('second', 'headless'), { alone: false })
    measure('join from start to waiting for its turn (s)', seconds(b.joinedAt - b.startedAt))
    // Funds for the newcomer; the block also makes it synced.
    await blockOf(a, b, ['3', '4.25'], [a, b])
    await b.event('status', 'Syncing Completed', 30000)
    await waitFor(() => relayState().validators.length === 2, 30000, 'both validators at the relay')
    await sleep(1500)
    // One transfer from each wallet; both are gossiped and wait in both mempools, then a block.
    const next = Math.max(a.lastBlock, b.lastBlock) + 1
    const fromA = await a.send(b, '1.25')
    const fromB = await b.send(a, '0.5')
    check(fromA.ok && fromB.ok, 'sending')
    for (const node of [a, b]) {
      await node.event('mempool', (list) => list.length === 2, 30000)
      await node.event('block', String(next), 150000)
    }
    await sleep(1000)
    const [sa, sb] = [a.store(), b.store()]
    equal(blockHashes(sb), blockHashes(sa), 'block hashes')
    const walletOf = new Map([[a.peerId, a.keys.public], [b.peerId, b.keys.public]])
    const expected = expectedBalances(sa, (peer) => walletOf.get(peer))
    for (const node of [a, b]) {
      const wanted = unitsText(expected.get(node.keys.public))
      equal(unitsText(toUnits(balanceOf(sa, node.keys.public))), wanted, `${node.name}'s balance in the first store`)
      equal(unitsText(toUnits(balanceOf(sb, node.keys.public))), wanted, `${node.name}'s balance in the second store`)
      equal(unitsText(toUnits(node.payloads('balance').at(-1))), wanted, `${node.name}'s balance event`)
    }
    const receipts = (store) => (store.reciepts ?? []).filter((r) => r.block >= next)
      .map((r) => [r.block, r.hash, r.from, r.to, r.value, r.status].join(' ')).sort()
    check(receipts(sa).length >= 2, `receipts of block ${next}: ${receipts(sa)}`)
    equal(receipts(sb), receipts(sa), 'receipts of the transfers')
    const waiting = (store) => (store.validators ?? []).map((v) => `${v.peerid}:${v.waiting}`).sort()
    equal(waiting(sb), waiting(sa), 'waiting counts')
    for (const node of [a, b]) equal(node.payloads('mempool').at(-1), [], `${node.name}'s mempool after the block`)
    const maker = sa.Blocks.find((block) => block.header.number === next).header.validator
    const follower = maker === a.peerId ? b : a
    check(follower.log().includes(`Block inserted from ${maker}`), `${follower.name}: no "Block inserted from" line`)
  },

  async turns () {
    const a = await startSynced(new Node('first', 'headless'), { alone: true })
    const b = await startSynced(new Node('second', 'headless'), { alone: false })
    await blockOf(a, b, ['5', '5'], [a, b])
    const c = await startSynced(new Node('third', 'headless'), { alone: false })
    await blockOf(a, c, ['5', '5'], [a, b, c])
    const everyone = [a, b, c]
    const from = Date.now()
    const firstCounted = a.lastBlock
    const senders = [[a, b], [b, c], [c, a], [a, c], [b, a], [c, b]]
    let round = 0
    const makers = () => new Set(a.store().Blocks.filter((block) => block.header.number > 2).map((block) => block.header.validator))
    while (round < 12 && (round < 4 || makers().size < 3)) {
      const [sender, recipient] = senders[round % senders.length]
      await blockOf(sender, recipient, ['0.5', '0.25'], everyone)
      round++
    }
    const minutes = (Date.now() - from) / 60000
    const store = a.store()
    const numbers = store.Blocks.map((block) => block.header.number)
    equal(new Set(numbers).size, numbers.length, 'distinct block numbers')
    for (const node of [b, c]) equal(blockHashes(node.store()), blockHashes(store), `${node.name}'s blocks`)
    const led = makers()
    for (const node of everyone) {
      check(led.has(node.peerId), `${node.name} never led (${[...led]})`)
      check(node.log().includes('Block inserted from '), `${node.name}: no "Block inserted from" line`)
    }
    measure('blocks per minute with three nodes', ((a.lastBlock - firstCounted) / minutes).toFixed(1))
  },

  async relay_goes_away () {
    const a = await startSynced(new Node('first', 'headless'), { alone: true })
    const b = await startSynced(new Node('second', 'headless'), { alone: false })
    await blockOf(a, b, ['2', '3'], [a, b])
    await b.event('status', 'Syncing Completed', 30000)
    await sleep(1000)
    const before = balanceOf(b.store(), b.keys.public)
    const phrase = b.keys.private
    net('relay-stop')
    for (const node of [a, b]) {
      await node.event('error', 'Your connection is lost, please try again.', 60000)
      await waitFor(() => node.replies.size > 0, 30000, `${node.name}: the start command's answer`)
      check(/Connection closed with peer: /.test(node.log()), `${node.name}: no "Connection closed with peer" line`)
    }
    b.kill()
    net('relay-start')
    const again = await new Node('second again', 'headless', phrase).launch()
    const rejoinedAt = Date.now()
    again.start()
    await again.event('status', 'Blockchain inserted to mongodb successfully.', 120000)
    await again.event('status', 'Is Your turn!', 60000)
    await sleep(500)
    equal(unitsText(toUnits(balanceOf(again.store(), again.keys.public))), unitsText(toUnits(before)), 'balance after rejoining')
    equal(blockHashes(again.store()), blockHashes(a.store()), 'blocks after rejoining')
    measure('rejoin after the relay came back (s)', seconds(Date.now() - rejoinedAt))
  },

  async leader_killed_under_xvfb () {
    const a = await startSynced(new Node('first', 'headless'), { alone: true })
    const b = await startSynced(new Node('second (the real program)', 'gui'), { alone: false })
    await blockOf(a, b, ['4', '4'], [a, b])
    const c = await startSynced(new Node('third', 'headless'), { alone: false })
    await blockOf(a, c, ['3', '3'], [a, b, c])
    await sleep(1000)
    const everyone = [a, b, c]
    const leaderPeer = relayState().leader
    const leader = everyone.find((node) => node.peerId === leaderPeer)
    check(leader, `the leader ${leaderPeer} is none of the nodes`)
    const window = Number(leader.payloads('counter').at(-1) ?? 119)
    const others = everyone.filter((node) => node !== leader)
    const sender = others.find((node) => node.kind === 'headless')
    const recipient = others.find((node) => node !== sender)
    const next = Math.max(...others.map((node) => node.lastBlock)) + 1
    const killedAt = Date.now()
    leader.kill()
    // Transfers keep coming, two at a time, until a replacement leader makes the next block.
    const deadline = killedAt + (window + 120) * 1000
    while (others.some((node) => node.find('block', String(next)) < 0)) {
      check(Date.now() < deadline, `no block ${next} within ${window + 120} s of the kill`)
      if (sender.find('block', String(next)) < 0) {
        for (const value of ['0.5', '0.25']) await sender.send(recipient, value)
      }
      await waitFor(() => others.every((node) => node.find('block', String(next)) >= 0), 10000, 'the next block').catch(() => {})
    }
    const replacedAfter = Date.now() - killedAt
    // The window starts once two transfers wait; the replacement may get a window of its own.
    check(replacedAfter <= (2 * window + 30) * 1000, `block ${next} only ${seconds(replacedAfter)} s after the kill`)
    const store = sender.store()
    const maker = store.Blocks.find((block) => block.header.number === next).header.validator
    check(maker !== leaderPeer, 'the killed leader made the block')
    await sleep(1000)
    equal(blockHashes(recipient.store()), blockHashes(sender.store()), 'blocks of the remaining nodes')
    check(b.kind === 'gui' && b.find('block', '2') >= 0, 'the real program applied block 2')
    measure('killed leader was', leader.name)
    measure('leader window (s)', window)
    measure('next block after the kill (s)', seconds(replacedAfter))
  },

  async join_from_start_folder_under_xvfb () {
    const a = await startSynced(new Node('first', 'headless'), { alone: true })
    await a.event('block', '1')
    // Started as from a terminal in a home folder that holds what a snapshot run clears out of
    // the program's own folder, and a file of the user's.
    const b = new Node('second (the real program)', 'gui')
    b.startFolder = join(b.dir, 'start')
    const kept = { 'etc/keep': 'the user\'s etc', 'Quorvelane-old.zip': 'the user\'s zip', '.profile': 'the user\'s profile' }
    mkdirSync(join(b.startFolder, 'etc'), { recursive: true })
    for (const [name, text] of Object.entries(kept)) writeFileSync(join(b.startFolder, name), text)
    await startSynced(b, { alone: false })
    check(b.find('status', 'Blockchain inserted to mongodb successfully.') >= 0, 'no snapshot restored')
    for (const [name, text] of Object.entries(kept)) {
      check(existsSync(join(b.startFolder, name)), `${name} was deleted from the start folder`)
      equal(readFileSync(join(b.startFolder, name), 'utf8'), text, `${name} in the start folder`)
    }
    equal(readdirSync(b.startFolder).sort(), ['.profile', 'Quorvelane-old.zip', 'etc'], 'the start folder')
    equal(readdirSync(join(b.startFolder, 'etc')), ['keep'], 'the start folder\'s etc')
    const data = readdirSync(b.work)
    check(data.includes('Quorvelane.db'), `no database in the data folder: ${data}`)
    check(b.log().includes('Not alone and turn off'), 'no log line in the data folder')
    // The download keeps the node's own name, not the relay's.
    check(data.includes('Quorvelane-snapshot.zip'), `no snapshot zip in the data folder: ${data}`)
    check(!data.some((name) => /^Quorvelane-[0-9]+-[0-9]+\.zip$/.test(name)), `a zip under the relay's name: ${data}`)
    check(existsSync(join(b.work, 'etc', 'dump')), 'no extraction folder in the data folder')
    equal(blockHashes(b.store()), blockHashes(a.store()), 'blocks of the newcomer')
  }
}

async function main () {
  rmSync(netDir, { recursive: true, force: true })
  mkdirSync(netDir, { recursive: true })
  const env = scenario === 'second_node_joins' ? { QV_NET_SNAPSHOT_DELAY: '6000' } : {}
  Object.assign(process.env, env)
  const timer = setTimeout(() => { console.log('FAIL: the scenario did not end in time'); finish(1) }, 380000)
  try {
    const run = scenarios[scenario]
    if (!run) throw new Error(`no scenario ${scenario}`)
    console.log(net('up').trim())
    await run()
    clearTimeout(timer)
    console.log(`PASS ${scenario} in ${seconds(Date.now() - started)} s`)
    finish(0)
  } catch (error) {
    clearTimeout(timer)
    console.log(`FAIL ${scenario}: ${error.stack ?? error}`)
    for (const node of nodes) {
      console.log(`--- ${node.name} (${node.kind}) output, last lines`)
      console.log(node.lines.slice(-150).map((line) => line.slice(0, 400)).join('\n'))
      console.log(`--- ${node.name} log`)
      console.log(node.log().split('\n').slice(-40).join('\n'))
    }
    for (const file of ['relay1/log.txt', 'service.log']) {
      console.log(`--- ${file}`)
      try { console.log(readFileSync(join(netDir, file), 'utf8').split('\n').slice(-60).join('\n')) } catch {}
    }
    finish(1)
  }
}

function finish (code) {
  for (const node of nodes) node.kill()
  try { net('down') } catch {}
  process.exit(code)
}

main()
