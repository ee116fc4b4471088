// Shared pieces of the end-to-end tests: a test wrapper that keeps a screenshot and prints the program's
// console when a test fails, the X server probe, and the programs under test.
//
//   import { e2eTest, programs } from './lib/harness.mjs'
//   e2eTest('the start page shows the version', async ({ launch }) => {
//     const app = await launch(programs.app)      // ended by the wrapper when the test is over
//     await app.waitForElement('#start-version', { text: '1.2.10' })
//   })
import { execFile, spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { promisify } from 'node:util'

import { artifactsDir, launch, openSessions, waitFor } from './webdriver.mjs'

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
  const child = spawn(required('QUILL_REMOTE_SERVICE_BIN'), ['--exit-on-stdin-eof', ...args], {
    stdio: ['pipe', 'inherit', 'inherit'],
  })
  const port = Number(args[args.indexOf('--port') + 1]) || 18700
  const url = `http://127.0.0.1:${port}`
  const exited = new Promise((resolve) => child.once('exit', resolve))
  await waitFor(async () => (await fetch(`${url}/docs/home.html`)).ok, { message: 'the fake remote service' })
  return {
    url,
    stop: async () => {
      child.stdin.end()
      const done = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 5000, false))])
      if (!done) {
        child.kill('SIGKILL')
        await exited
      }
    },
  }
}

// A node:test test. `fn` gets { t, launch }: sessions started with this `launch` end with the test.
// When the test fails, every open session is kept as a screenshot and its program's console printed.
export function e2eTest(name, fn, options = {}) {
  return test(name, options, async (t) => {
    const sessions = []
    const launchForTest = async (binary, launchOptions) => {
      const session = await launch(binary, launchOptions)
      sessions.push(session)
      return session
    }
    try {
      await fn({ t, launch: launchForTest })
    } catch (error) {
      const slug = name.replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 80)
      let i = 0
      for (const session of openSessions) {
        try {
          const file = await session.screenshot(join(artifactsDir(), `${slug}-${i++}.png`))
          console.error(`screenshot: ${file}`)
        } catch (e) {
          console.error(`no screenshot: ${e.message}`)
        }
        try {
          const notices = await session.execute('return window.shownNotices ?? null')
          if (notices) console.error(`notices shown: ${JSON.stringify(notices)}`)
        } catch {
          // the program may already have ended
        }
        console.error(`--- console of ${session.binary} ---\n${session.console()}--- end of console ---`)
      }
      throw error
    } finally {
      for (const session of sessions) await session.end()
    }
  })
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
