// Shared pieces of the end-to-end tests: a test wrapper that keeps a screenshot and prints the program's
// console when a test fails, the X server probe, and the programs under test.
//
//   import { e2eTest, programs } from './lib/harness.mjs'
//   e2eTest('the start page shows the version', async ({ launch }) => {
//     const app = await launch(programs.app)      // ended by the wrapper when the test is over
//     await app.waitForElement('#start-version', { text: '1.2.10' })
//   })
import { execFile, spawn } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { promisify } from 'node:util'
import { deflateSync } from 'node:zlib'

import { startHelper, startedHelpers } from './helpers.mjs'
import { artifactsDir, helperFailureLog, launch, openSessions, waitFor } from './webdriver.mjs'

const run = promisify(execFile)

// The value of an environment variable that ctest sets for the end-to-end tests.
export function required(name) {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through ctest (label e2e)`)
  return value
}

// The programs under test, as ctest passes them.
export const programs = {
  get app() {
    return required('QUILL_APP_BIN') // quillanelocal-automation
  },
  get shellHost() {
    return required('QUILL_SHELL_HOST_BIN')
  },
}

// The fake remote service on its default loopback port (the program's built-in remote address), for
// as long as the test runs; each e2e run has a network namespace of its own, so runs never share it.
// Gives { url, stop() }.
export async function startRemoteService(args = []) {
  const helper = startHelper(required('QUILL_REMOTE_SERVICE_BIN'), args, { name: 'the fake remote service' })
  const port = Number(args[args.indexOf('--port') + 1]) || 18700
  const url = `http://127.0.0.1:${port}`
  try {
    await waitFor(async () => (await fetch(`${url}/docs/home.html`)).ok, { message: 'the fake remote service' })
  } catch (e) {
    await helper.stop()
    throw e
  }
  return { url, stop: helper.stop }
}

// A node:test test. `fn` gets { t, launch }: sessions started with this `launch` end with the test.
// When the test fails, the screen is kept as a picture, and the console of every open session and what
// became of each helper program (helpers.mjs) are printed. A helper that ended while the test needed it
// fails the test even when no wait of the test noticed.
export function e2eTest(name, fn, options = {}) {
  return test(name, options, async (t) => {
    const sessions = []
    const launchForTest = async (binary, launchOptions) => {
      const session = await launch(binary, launchOptions)
      sessions.push(session)
      return session
    }
    const firstHelper = startedHelpers.length
    const firstFailure = helperFailureLog.length
    let failed = false
    try {
      await fn({ t, launch: launchForTest })
      const failure = helperFailureLog[firstFailure]
      if (failure) throw failure
    } catch (error) {
      failed = true
      console.error(`failed at ${new Date().toISOString().slice(11, 23)}`)
      const slug = name.replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 80)
      try {
        const file = screenPicture(join(artifactsDir(), `${slug}.png`))
        if (file) console.error(`screenshot: ${file}`)
      } catch (e) {
        console.error(`no screenshot: ${e.message}`)
      }
      for (const session of openSessions) {
        try {
          // Bounded: a page that hangs must not hold up the report.
          const script = { script: 'return window.shownNotices ?? null', args: [] }
          const notices = await session.request('POST', '/execute/sync', script, { timeout: 10000 })
          if (notices) console.error(`notices shown: ${JSON.stringify(notices)}`)
        } catch {
          // the program may already have ended
        }
        console.error(`--- console of ${session.binary} (folder kept) ---\n${session.console()}--- end of console ---`)
      }
      for (const helper of startedHelpers.slice(firstHelper)) console.error(helper.report())
      throw error
    } finally {
      // A failed test's folders stay, with its database and console, for a look afterwards.
      for (const session of sessions) await session.end({ keep: failed })
    }
  })
}

// The whole virtual screen as a PNG file, from the frame buffer that run-e2e.sh has the X server keep
// in a file (XWD, 32 bits a pixel); gives the file, or null when there is no such frame buffer. It shows
// every window, native dialogs too, and needs nothing of a program that may hang.
export function screenPicture(file) {
  const source = process.env.QUILL_E2E_SCREEN
  if (!source) return null
  const xwd = readFileSync(source)
  const field = (i) => xwd.readUInt32BE(4 * i)
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine] = [0, 4, 5, 7, 11, 12].map(field)
  const masks = [14, 15, 16].map(field)
  if (bitsPerPixel !== 32) throw new Error(`a frame buffer of ${bitsPerPixel} bits a pixel`)
  const start = headerSize + 12 * field(19) // after the header and its colour entries
  const shifts = masks.map((m) => 31 - Math.clz32(m & -m))
  const rows = Buffer.alloc(height * (1 + 3 * width))
  for (let y = 0, at = 0; y < height; y++) {
    rows[at++] = 0 // no filter
    for (let x = 0; x < width; x++) {
      const offset = start + y * bytesPerLine + 4 * x
      const pixel = byteOrder === 0 ? xwd.readUInt32LE(offset) : xwd.readUInt32BE(offset)
      for (let c = 0; c < 3; c++) rows[at++] = ((pixel & masks[c]) >>> shifts[c]) & 0xff
    }
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8) // 8 bits a channel, RGB
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(rows)),
    pngChunk('IEND', Buffer.alloc(0)),
  ])
  writeFileSync(file, png)
  return file
}

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
  const chunk = Buffer.alloc(body.length + 8)
  chunk.writeUInt32BE(data.length, 0)
  body.copy(chunk, 4)
  chunk.writeUInt32BE(crc32(body), body.length + 4)
  return chunk
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

// The X server as a window manager would see it.
export const x11 = {
  // Top-level windows, bottom to top: { id, title, mapped, width, height }.
  async windows() {
    const { stdout } = await run(required('QUILL_X11_PROBE'), ['windows'])
    return stdout
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line))
  },
  async find(predicate) {
    return (await this.windows()).find((w) => w.mapped && predicate(w))
  },
  // Asks a window to close, as the close button of a window manager does.
  async close(id) {
    await run(required('QUILL_X11_PROBE'), ['close', String(id)])
  },
  // Gives a window the keyboard focus, selects all in its focused field, types `text` (printable ASCII)
  // and presses Return, as a user at the keyboard would (e.g. a file name into a save dialog). Keys come
  // fast: a field that completes what is typed (a file dialog's folder names) may garble a longer path.
  async type(id, text) {
    await run(required('QUILL_X11_PROBE'), ['type', String(id), text])
  },
  // Maps a window above all others; returns { id, remove() }.
  async cover() {
    const child = spawn(required('QUILL_X11_PROBE'), ['cover'], { stdio: ['pipe', 'pipe', 'inherit'] })
    const id = await new Promise((resolve, reject) => {
      child.stdout.once('data', (d) => resolve(Number(String(d).trim())))
      child.once('error', reject)
    })
    return {
      id,
      remove: () =>
        new Promise((resolve) => {
          child.once('exit', resolve)
          child.stdin.end()
        }),
    }
  },
}

// Addresses the program handed to the user's browser (the run's stand-in browser writes them down).
export function openedUrls() {
  try {
    return readFileSync(required('QUILL_E2E_OPENED_URLS'), 'utf8').split('\n').filter(Boolean)
  } catch {
    return []
  }
}

// Runs a program to its end; gives { code, stdout, stderr }.
export function runToEnd(binary, args = [], { timeout = 30000, env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (d) => (stdout += d))
    child.stderr.on('data', (d) => (stderr += d))
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error(`${binary} did not end within ${timeout} ms\n${stderr}`))
    }, timeout)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolve({ code, stdout, stderr })
    })
  })
}
