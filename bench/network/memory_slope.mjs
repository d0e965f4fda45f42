// The memory slope of the real program while it runs as a node receiving blocks: a headless first
// node makes block 1, the real program joins under Xvfb as the second node, and transfers from
// the first wallet to the second keep blocks coming (the two nodes take turns making them).
// Every 10 s it samples the summed RSS and PSS (/proc/PID/smaps_rollup) of the program and all
// its descendants (WebKit's web and network processes, their helpers) and the number of blocks in
// the program's store. At the end it prints MEASURE lines: start and end memory, the blocks, and
// the least-squares slope of PSS and RSS per minute and per block over the samples after the
// warm-up (60 s, or half of a shorter run). PSS is also given without file pages (see treeMemory).
//
//   node memory_slope.mjs <seconds> <network_node> <quorvelane_test>
//
// The network (QV_NET_DIR, QV_NET_HOST) is brought up and down by run_memory_slope.sh; the nodes
// are written to its folder as nodeK/pid and nodeK/xvfb.pid, so `network.sh down` ends them too.
// The Node class follows the one of tests/network/road.mjs, trimmed to what this needs.
import { spawn, execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync } from 'node:fs'
import { join, dirname, basename } from 'node:path'
import { fileURLToPath } from 'node:url'
import { readBson } from '../../tests/network/bson_read.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const network = join(here, '..', '..', 'tests', 'network')
const [durationText, headlessProgram, guiProgram] = process.argv.slice(2)
const duration = Number(durationText) * 1000
const warmup = Math.min(60000, duration / 2)
const SAMPLE_EVERY = 10000
const PAUSE = 3000 // between one block and the next two transfers
const netDir = process.env.QV_NET_DIR
const nodes = []
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const seconds = (ms) => (ms / 1000).toFixed(1)
const mib = (kib) => (kib / 1024).toFixed(1)
const measure = (what, value) => console.log(`MEASURE memory_slope: ${what} ${value}`)
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').trim().split(' ').slice(0, 3).join(' ')

function alive (pidFile) {
  try { process.kill(Number(readFileSync(pidFile, 'utf8')), 0); return true } catch { return false }
}

// ---- one copy of the program: the headless one, or the real one under Xvfb

class Node {
  constructor (name, kind) {
    this.name = name
    this.kind = kind
    this.events = []
    this.replies = new Map()
    this.lines = []
    this.keys = null
    this.ended = false
    this.nextId = 1
    this.dir = join(netDir, `node${nodes.length + 1}`)
    this.work = join(this.dir, 'work')
    for (const sub of ['work', 'home', 'runtime']) mkdirSync(join(this.dir, sub), { recursive: true, mode: 0o700 })
    const env = { ...process.env }
    const settings = execFileSync('bash', [join(network, 'network.sh'), 'env', String(nodes.length + 1)], { encoding: 'utf8' })
    for (const line of settings.trim().split('\n')) {
      const at = line.indexOf('=')
      env[line.slice(0, at)] = line.slice(at + 1)
    }
    if (kind === 'gui') {
      const probe = join(this.dir, 'probe.js')
      writeFileSync(probe, `const QV_NET = ${JSON.stringify({ phrase: null })};\n` + readFileSync(join(network, 'node_probe.js'), 'utf8'))
      env.QV_TEST_PROBE_SCRIPT = probe
      const display = freeDisplay()
      this.xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], { stdio: 'ignore' })
      this.xvfb.on('exit', () => { this.ended ||= `its Xvfb ended (${this.xvfb.exitCode ?? this.xvfb.signalCode})` })
      writeFileSync(join(this.dir, 'xvfb.pid'), String(this.xvfb.pid))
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
    this.process = spawn(this.program, [], { cwd: this.work, env: this.env, stdio: ['pipe', 'pipe', 'pipe'] })
    writeFileSync(join(this.dir, 'pid'), String(this.process.pid))
    this.process.on('exit', (code, signal) => { this.ended ||= `it ended (${signal ?? `code ${code}`})` })
    this.process.on('error', (error) => { this.ended ||= `it did not start: ${error.message}` })
    let buffered = ''
    this.process.stdout.setEncoding('utf8').on('data', (chunk) => {
      buffered += chunk
      let at
      while ((at = buffered.indexOf('\n')) >= 0) {
        this.line(buffered.slice(0, at))
        buffered = buffered.slice(at + 1)
      }
    })
    this.process.stderr.setEncoding('utf8').on('data', (chunk) => this.keep(...chunk.split('\n').map((l) => 'stderr ' + l)))
    await waitFor(() => this.keys, 60000, `${this.name}: keys`)
    return this
  }

  keep (...lines) {
    this.lines.push(...lines)
    if (this.lines.length > 4000) this.lines.splice(0, 1000)
  }

  line (text) {
    this.keep(text)
    if (text.startsWith('KEYS ')) this.keys = JSON.parse(text.slice(5))
    else if (text.startsWith('EVENT ')) {
      const rest = text.slice(6)
      const space = rest.indexOf(' ')
      this.events.push({ name: rest.slice(0, space), payload: JSON.parse(rest.slice(space + 1)) })
    } else if (text.startsWith('REPLY ')) {
      const [, id, outcome, ...json] = text.split(' ')
      this.replies.set(Number(id), { ok: outcome === 'ok', value: JSON.parse(json.join(' ')) })
    } else if (text.startsWith('QVTEST ')) {
      const message = JSON.parse(text.slice(7))
      if (message.step === 'keys') this.keys = message.keys
      if (message.event) this.events.push({ name: message.event, payload: message.payload })
      if (message.step === 'probe-error') this.keep('PROBE ERROR ' + message.error)
    }
    if (this.events.length > 20000) this.events.splice(0, 10000)
  }

  // Headless copies take commands; the real program runs `start` itself through its probe.
  async call (cmd, args, timeout = 30000) {
    const id = this.nextId++
    this.process.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
    await waitFor(() => this.replies.has(id), timeout, `${this.name}: answer to ${cmd}`)
    return this.replies.get(id)
  }

  start () {
    if (this.kind !== 'gui') this.process.stdin.write(JSON.stringify({ id: 0, cmd: 'start', args: { private: this.keys.private, public: this.keys.public } }) + '\n')
  }

  async send (to, value) {
    const reply = await this.call('send_transaction', { privateKey: this.keys.private, publicKey: this.keys.public, to: to.keys.public, value })
    if (!reply.ok || JSON.parse(reply.value).status !== 'success') throw new Error(`${this.name} sends ${value}: ${JSON.stringify(reply.value)}`)
  }

  has (name, payload) { return this.events.some((event) => event.name === name && event.payload === payload) }
  event (name, payload, timeout) { return waitFor(() => this.has(name, payload), timeout, `${this.name}: event ${name} ${payload}`) }
  get lastBlock () { return Number(this.events.findLast((event) => event.name === 'block')?.payload ?? 0) }
  get peerId () { return this.events.findLast((event) => event.name === 'peerid')?.payload }

  kill () {
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGKILL')
    if (this.xvfb && this.xvfb.exitCode === null) this.xvfb.kill()
    rmSync(join(this.dir, 'pid'), { force: true })
    rmSync(join(this.dir, 'xvfb.pid'), { force: true })
  }
}

function freeDisplay () {
  let n = 400 + (process.pid % 50) * 10
  while (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) n++
  return n
}

function networkGone () {
  const gone = [['relay1/pid', 'the relay'], ['service.pid', 'the web service']].filter(([file]) => !alive(join(netDir, file)))
  return gone.length ? `${gone.map(([, who]) => who).join(' and ')} of the test network ended; see ${netDir}` : null
}

// Waits for `test`, and fails at once when a node or the network went away meanwhile.
async function waitFor (test, timeout, what) {
  const deadline = Date.now() + timeout
  while (Date.now() < deadline) {
    const gone = nodes.find((node) => node.ended)
    if (gone) throw new Error(`${gone.name} (${gone.kind}): ${gone.ended}`)
    if (networkGone()) throw new Error(networkGone())
    const value = test()
    if (value) return value
    await sleep(50)
  }
  throw new Error(`timed out after ${seconds(timeout)} s waiting for ${what}`)
}

// ---- memory of the program's processes

// The process and all its descendants, from the parent links in /proc/PID/stat.
function processTree (root) {
  const children = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    let stat
    try { stat = readFileSync(`/proc/${entry}/stat`, 'utf8') } catch { continue }
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
    if (!children.has(parent)) children.set(parent, [])
    children.get(parent).push(Number(entry))
  }
  const tree = [root]
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) ?? []))
  return tree
}

// Summed RSS and PSS in KiB, and the PSS of each process name. PSS shares a library's pages with
// every process on the machine that maps them (other WebKit programs too), so it steps when
// another program starts or ends; its anonymous and shared-memory part (`own`) does not.
function treeMemory (root) {
  const memory = { rss: 0, pss: 0, own: 0, processes: 0, byName: {} }
  for (const pid of processTree(root)) {
    let rollup, name
    try {
      rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
      name = basename(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0])
    } catch { continue } // ended meanwhile
    const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0)
    memory.rss += field('Rss')
    memory.pss += field('Pss')
    memory.own += field('Pss_Anon') + field('Pss_Shmem')
    memory.processes++
    memory.byName[name] = (memory.byName[name] ?? 0) + field('Pss')
  }
  return memory
}

// Least-squares slope of y over x; null when x does not vary.
function slope (points) {
  if (points.length < 2) return null
  const mx = points.reduce((sum, [x]) => sum + x, 0) / points.length
  const my = points.reduce((sum, [, y]) => sum + y, 0) / points.length
  const sxx = points.reduce((sum, [x]) => sum + (x - mx) ** 2, 0)
  const sxy = points.reduce((sum, [x, y]) => sum + (x - mx) * (y - my), 0)
  return sxx > 0 ? sxy / sxx : null
}

// The program's stored blocks (read with sqlite3 beside the running program): their count, or
// with `makers` the number each validator made (the documents decoded from BSON).
function storedBlocks (node, makers = false) {
  const file = join(node.work, 'Quorvelane.db')
  if (!existsSync(file)) return makers ? new Map() : 0
  const sql = (query) => execFileSync('sqlite3', ['-readonly', '-cmd', '.timeout 5000', '-separator', '\t', file, query], { encoding: 'utf8', timeout: 20000 }).trim()
  node.blocksTable ??= sql('select id, hex(name) from qv_collections').split('\n').map((row) => row.split('\t'))
    .find(([, name]) => name && Buffer.from(name, 'hex').toString('utf8') === 'Blocks')?.[0]
  if (!node.blocksTable) return makers ? new Map() : 0 // no block stored yet
  if (!makers) return Number(sql(`select count(*) from c${node.blocksTable}`))
  const made = new Map()
  for (const hex of sql(`select hex(doc) from c${node.blocksTable}`).split('\n').filter(Boolean)) {
    const validator = readBson(Buffer.from(hex, 'hex')).header.validator
    made.set(validator, (made.get(validator) ?? 0) + 1)
  }
  return made
}

// ---- the run

// Two transfers from `from` to `to`, then the block they go into on both nodes, then a pause;
// until the time is over.
async function keepBlocksComing (from, to, until) {
  while (Date.now() < until) {
    const next = Math.max(from.lastBlock, to.lastBlock) + 1
    for (const value of ['0.5', '0.25']) await from.send(to, value)
    await waitFor(() => Date.now() >= until || (from.lastBlock >= next && to.lastBlock >= next), 150000, `block ${next} on both nodes`)
    await sleep(PAUSE)
  }
}

async function sampleMemory (node, startedAt, until, samples) {
  for (let at = startedAt; at <= until; at += SAMPLE_EVERY) {
    await waitFor(() => Date.now() >= at, SAMPLE_EVERY + 5000, 'the next sample')
    const memory = treeMemory(node.process.pid)
    const sample = { t: (Date.now() - startedAt) / 1000, blocks: storedBlocks(node), load: loadAverage(), ...memory }
    samples.push(sample)
    console.log(`sample ${sample.t.toFixed(0).padStart(4)} s  blocks ${String(sample.blocks).padStart(4)}  ` +
      `RSS ${mib(sample.rss)} MiB  PSS ${mib(sample.pss)} MiB (anon+shmem ${mib(sample.own)})  processes ${sample.processes}  load ${sample.load}`)
  }
}

function report (samples, program) {
  const first = samples[0]
  const last = samples.at(-1)
  const fitted = samples.filter((sample) => sample.t >= warmup / 1000)
  const perMinute = (key) => slope(fitted.map((sample) => [sample.t / 60, sample[key]]))
  const perBlock = (key) => slope(fitted.map((sample) => [sample.blocks, sample[key]]))
  const text = (value) => (value === null ? 'n/a' : value.toFixed(1))
  const names = (memory) => Object.entries(memory.byName).map(([name, pss]) => `${name} ${mib(pss)}`).join(', ')
  measure('duration (s)', seconds(duration))
  measure('samples (fitted after the warm-up)', `${samples.length} (${fitted.length} after ${seconds(warmup)} s)`)
  measure('processes of the program', `${first.processes} at the start, ${last.processes} at the end`)
  measure('start RSS (MiB)', mib(first.rss))
  measure('start PSS (MiB)', mib(first.pss))
  measure('end RSS (MiB)', mib(last.rss))
  measure('end PSS (MiB)', mib(last.pss))
  measure('start PSS of anonymous and shared memory (MiB)', mib(first.own))
  measure('end PSS of anonymous and shared memory (MiB)', mib(last.own))
  measure('PSS by process at the start (MiB)', names(first))
  measure('PSS by process at the end (MiB)', names(last))
  measure('blocks the program received or made', `${last.blocks - first.blocks} (${first.blocks} in its store at the start, ${last.blocks} at the end)`)
  measure('blocks per minute', ((last.blocks - first.blocks) / (last.t - first.t) * 60).toFixed(1))
  const makers = storedBlocks(program, true)
  measure('blocks of its chain the program made itself', `${makers.get(program.peerId) ?? 0} of ${[...makers.values()].reduce((a, b) => a + b, 0)}`)
  measure('PSS slope (KiB/min)', text(perMinute('pss')))
  measure('RSS slope (KiB/min)', text(perMinute('rss')))
  measure('PSS of anonymous and shared memory, slope (KiB/min)', text(perMinute('own')))
  measure('PSS slope per block (KiB/block)', text(perBlock('pss')))
  measure('RSS slope per block (KiB/block)', text(perBlock('rss')))
  measure('PSS of anonymous and shared memory, slope per block (KiB/block)', text(perBlock('own')))
  measure('load average at the start', first.load)
  measure('load average at the end', last.load)
  const ones = samples.map((sample) => Number(sample.load.split(' ')[0]))
  measure('1-minute load average over the samples (mean, max)', `${(ones.reduce((a, b) => a + b, 0) / ones.length).toFixed(2)}, ${Math.max(...ones).toFixed(2)}`)
}

async function main () {
  if (!(duration > 0) || !headlessProgram || !guiProgram || !netDir) {
    throw new Error('usage: QV_NET_DIR=... QV_NET_HOST=... node memory_slope.mjs <seconds> <network_node> <quorvelane_test>')
  }
  for (const program of [headlessProgram, guiProgram]) {
    if (!existsSync(program)) throw new Error(`no program ${program}`)
  }
  if (!existsSync(join(netDir, 'service.json'))) throw new Error(`no test network in ${netDir} (network.sh up)`)
  const a = await new Node('first (headless)', 'headless').launch()
  a.start()
  await a.event('status', 'Syncing Completed', 120000)
  await a.event('block', '1', 60000)
  console.log(`first node made block 1 after ${seconds(Date.now() - began)} s`)
  const b = await new Node('second (the real program)', 'gui').launch()
  await b.event('status', 'Not Your turn!', 120000)
  console.log(`the real program joined after ${seconds(Date.now() - began)} s (pid ${b.process.pid}); measuring for ${seconds(duration)} s`)
  const startedAt = Date.now()
  const until = startedAt + duration
  const samples = []
  await Promise.all([keepBlocksComing(a, b, until), sampleMemory(b, startedAt, until, samples)])
  report(samples, b)
}

const began = Date.now()
function finish (code) {
  for (const node of nodes) node.kill()
  process.exit(code)
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { console.log(`FAIL memory_slope: stopped by ${signal}`); finish(1) })
}
const timer = setTimeout(() => { console.log('FAIL memory_slope: the run did not end in time'); finish(1) }, duration + 420000)
main().then(() => {
  clearTimeout(timer)
  console.log(`DONE memory_slope in ${seconds(Date.now() - began)} s`)
  finish(0)
}, (error) => {
  clearTimeout(timer)
  console.log(`FAIL memory_slope: ${error.stack ?? error}`)
  if (netDir && networkGone()) console.log(`FAIL memory_slope: ${networkGone()}`)
  for (const node of nodes) {
    console.log(`--- ${node.name} output, last lines`)
    console.log(node.lines.slice(-60).map((line) => line.slice(0, 400)).join('\n'))
    const log = join(node.work, 'quorvelane.log')
    if (existsSync(log)) console.log(`--- ${node.name} log\n` + readFileSync(log, 'utf8').split('\n').slice(-30).join('\n'))
  }
  finish(1)
})
