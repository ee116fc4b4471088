// A small WebDriver client (Node's fetch) for the program's real window, and the launch of the program
// under WebKitWebDriver. Every session runs a copy of the program in a folder of its own, so port.lock,
// the database and the logs of one test never meet another's.
import { spawn } from 'node:child_process'
import {
  appendFileSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { basename, join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'


// Sessions still open, so that a failing test can show what they looked like.
export const openSessions = new Set()

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// Failures of helper programs that ended while the test still needed them (see helpers.mjs), until the
// test stops them: while there is one, every wait gives up at once with it.
const helperFailures = new Set()
// Every such failure ever reported, oldest first, so that a test can tell whether one came during it.
export const helperFailureLog = []

// Reports a helper's failure; gives the function that withdraws it from the waits.
export function helperFailed(error) {
  helperFailures.add(error)
  helperFailureLog.push(error)
  return () => helperFailures.delete(error)
}

// Marks an error that a check throws to end its wait at once (other errors of a check are retried).
export function abandonWait(error) {
  error.abandonsWait = true
  return error
}

// Waits that took long, one line each in the artifacts folder (slow-waits.log): what a busy machine
// does to them, for sizing their time limits from what is measured.
const SLOW_WAIT_MS = 3000

function noteSlowWait(message, started, outcome) {
  const took = Date.now() - started
  if (took < SLOW_WAIT_MS) return
  const test = basename(process.argv[1] ?? '?')
  try {
    appendFileSync(join(artifactsDir(), 'slow-waits.log'), `${new Date().toISOString()} ${test} ${took} ms ${outcome}: ${message}\n`)
  } catch {
    // only a note
  }
}

// How long a wait goes on by default before it gives up. Every wait ends as soon as what it waits for is
// there, so this limit costs time only when a test fails. Under eight busy loops on eight cores beside
// the unit tests, a page, dialog or window wait took under 3 s (see slow-waits.log); a machine with
// heavier work beside the tests has taken over 15 s to show the first page, and a test must not fail for
// that.
export const WAIT_TIMEOUT_MS = 60000

// Polls `check` until it returns a truthy value (which is returned) or the time is up.
export async function waitFor(check, { timeout = WAIT_TIMEOUT_MS, interval = 100, message = 'condition' } = {}) {
  const started = Date.now()
  const deadline = started + timeout
  let last
  for (;;) {
    for (const failure of helperFailures) throw failure
    try {
      const value = await check()
      if (value) {
        noteSlowWait(message, started, 'done')
        return value
      }
    } catch (e) {
      if (e?.abandonsWait) throw e
      last = e
    }
    if (Date.now() > deadline) {
      noteSlowWait(message, started, 'timed out')
      throw new Error(`timed out waiting for ${message}${last ? `: ${last.message}` : ''}`)
    }
    await sleep(interval)
  }
}

// A copy of `binary` in a new folder (its data lands beside it).
export function copyProgram(binary) {
  const dir = mkdtempSync(join(tmpdir(), 'quill-app-'))
  const copy = join(dir, basename(binary))
  copyFileSync(binary, copy)
  return { dir, binary: copy }
}

export class Session {
  constructor({ driver, driverUrl, id, dir, binary, logFile }) {
    Object.assign(this, { driver, driverUrl, id, dir, binary, logFile })
    this.base = `${driverUrl}/session/${id}`
  }

  // `timeout` (ms), when given, bounds the wait for the answer.
  async request(method, path, body, { timeout } = {}) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: timeout === undefined ? undefined : AbortSignal.timeout(timeout),
    })
    const json = await res.json().catch(() => ({}))
    if (!res.ok) {
      const v = json.value || {}
      throw new Error(`${method} ${path}: ${v.error || res.status}: ${v.message || JSON.stringify(v)}`)
    }
    return json.value
  }

  // Runs a script in the page; a returned Promise is awaited. Arguments are passed as JSON.
  execute(script, ...args) {
    return this.request('POST', '/execute/sync', { script, args })
  }

  // Runs `async (...args) => { ... }` given as text, e.g. session.run('return await window.App.X()').
  run(body, ...args) {
    return this.execute(`return (async (...args) => { ${body} })(...arguments)`, ...args)
  }

  async find(css) {
    const el = await this.request('POST', '/element', { using: 'css selector', value: css })
    return Object.values(el)[0]
  }

  async findAll(css) {
    const list = await this.request('POST', '/elements', { using: 'css selector', value: css })
    return list.map((el) => Object.values(el)[0])
  }

  async click(css) {
    await this.request('POST', `/element/${await this.find(css)}/click`, {})
  }

  // Clicks the first element matching `css` whose text is `text` (e.g. a button by its label).
  async clickText(css, text) {
    const el = await waitFor(
      async () => {
        for (const id of await this.findAll(css)) {
          if ((await this.request('GET', `/element/${id}/text`)).trim() === text) return id
        }
        return false
      },
      { message: `${css} with text ${text}` },
    )
    await this.request('POST', `/element/${el}/click`, {})
  }

  async text(css) {
    return this.request('GET', `/element/${await this.find(css)}/text`)
  }

  async type(css, text) {
    await this.request('POST', `/element/${await this.find(css)}/value`, { text })
  }

  // Waits until an element matching `css` exists (and, when given, its text matches).
  async waitForElement(css, { text, timeout } = {}) {
    return waitFor(
      async () => {
        const els = await this.findAll(css)
        if (els.length === 0) return false
        if (text === undefined) return els[0]
        const t = await this.request('GET', `/element/${els[0]}/text`)
        return (text instanceof RegExp ? text.test(t) : t === text) ? els[0] : false
      },
      { timeout, message: `element ${css}${text !== undefined ? ` with text ${text}` : ''}` },
    )
  }

  url() {
    return this.request('GET', '/url')
  }

  windowRect() {
    return this.request('GET', '/window/rect')
  }

  setWindowRect(rect) {
    return this.request('POST', '/window/rect', rect)
  }

  async screenshot(file) {
    const png = await this.request('GET', '/screenshot')
    writeFileSync(file, Buffer.from(png, 'base64'))
    return file
  }

  // What the program wrote to its console (with the page's console messages) so far.
  console() {
    try {
      return readFileSync(this.logFile, 'utf8')
    } catch {
      return ''
    }
  }

  // Whether the program has written a file into its folder (for example on shutdown).
  hasFile(name) {
    return existsSync(join(this.dir, name))
  }

  readFile(name) {
    return readFileSync(join(this.dir, name), 'utf8')
  }

  // Ends the session (which closes the window) and the driver, then removes the program's folder (a
  // copy of the program and its data) unless `keep` asks to leave it for a look.
  async end({ keep = false } = {}) {
    openSessions.delete(this)
    try {
      await fetch(this.base, { method: 'DELETE', signal: AbortSignal.timeout(10000) })
    } catch {
      // the program may already have ended
    }
    await stopProcess(this.driver)
    if (!keep) removeFolder(this.dir)
  }
}

// Removes a session's folder. The program may still be writing its last files there as it ends after
// the driver, so a folder that will not go is left behind with a line about it, never a failed test.
function removeFolder(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 })
  } catch (e) {
    console.error(`left ${dir}: ${e.message}`)
  }
}

// Ends the driver together with the program it started (both are in the driver's process group).
async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise((resolve) => child.once('exit', resolve))
  const signal = (name) => {
    try {
      process.kill(-child.pid, name)
    } catch {
      child.kill(name)
    }
  }
  signal('SIGTERM')
  const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)])
  if (!done) {
    signal('SIGKILL')
    await exited
  }
}

async function startSession(target, args, env, cwd, logFile) {
  const port = await freePort()
  const log = openSync(logFile, 'a')
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', log, log],
    env: { ...process.env, ...env },
    cwd, // the program's working folder too
    detached: true, // a process group of its own, so that the program ends with it
  })
  closeSync(log)
  const driverUrl = `http://127.0.0.1:${port}`
  try {
    await waitFor(
      async () => {
        const res = await fetch(`${driverUrl}/status`)
        return res.ok && (await res.json()).value.ready
      },
      { message: 'WebKitWebDriver' },
    )
    const res = await fetch(`${driverUrl}/session`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: target.binary, args } } },
      }),
      signal: AbortSignal.timeout(60000),
    })
    const json = await res.json()
    if (!res.ok) throw new Error(`new session: ${JSON.stringify(json.value)}`)
    return new Session({ driver, driverUrl, id: json.value.sessionId, ...target, logFile })
  } catch (e) {
    await stopProcess(driver)
    throw e
  }
}

// Starts `binary` (copied to a folder of its own unless `copy` is false) under WebKitWebDriver and
// opens a session on its window. The program's console goes to console.log in that folder. A session
// that does not come up is tried once more (WebKitWebDriver now and then never answers a new session).
// `cwd` is the program's working folder (where a file dialog opens), by default the test's own.
export async function launch(binary, { args = ['--automation'], copy = true, env = {}, cwd } = {}) {
  let lastError
  for (let attempt = 0; attempt < 2; attempt++) {
    const target = copy ? copyProgram(binary) : { dir: mkdtempSync(join(tmpdir(), 'quill-app-')), binary }
    const logFile = join(target.dir, 'console.log')
    try {
      const session = await startSession(target, args, env, cwd, logFile)
      openSessions.add(session)
      return session
    } catch (e) {
      let console = ''
      try {
        console = readFileSync(logFile, 'utf8')
      } catch {}
      lastError = new Error(`${e.message}\n--- console ---\n${console}`)
      removeFolder(target.dir)
    }
  }
  throw lastError
}

export function artifactsDir() {
  const dir = process.env.QUILL_E2E_ARTIFACTS || join(tmpdir(), 'quill-e2e-artifacts')
  mkdirSync(dir, { recursive: true })
  return dir
}
