// The pieces the page tests share: helper programs whose output lines are kept (the fake remote service,
// the fake collector), the page's controls by their data-test names, and a program signed in through
// its login page with the collector server running.
//
//   const s = await signIn(launch)            // { app, page, call, remote, serverPort }
//   const collector = startHelper(env('QUILL_FAKE_COLLECTOR_BIN'), ['--port', String(s.serverPort)])
//   ...
//   await collector.stop(); await s.remote.stop()
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

import { programs } from './harness.mjs'
import { freePort, waitFor } from './webdriver.mjs'

export function env(name) {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through ctest (label e2e)`)
  return value
}

// A helper program whose output lines are kept; it ends when its standard input closes.
export function startHelper(binary, args) {
  const child = spawn(binary, [...args, '--exit-on-stdin-eof'], { stdio: ['pipe', 'pipe', 'pipe'] })
  const lines = []
  let stderr = ''
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(line))
  child.stderr.on('data', (d) => (stderr += d))
  const exited = new Promise((resolve) => child.once('exit', resolve))
  return {
    lines,
    output: () => `${lines.join('\n')}\n${stderr}`,
    line: (prefix, timeout = 30000) =>
      waitFor(() => lines.find((l) => l.startsWith(prefix)), { timeout, message: `a line "${prefix}…" from ${binary}` }),
    // The lines that start with `prefix`, once there are at least `count` of them.
    linesWith: (prefix, count, timeout = 30000) =>
      waitFor(
        () => {
          const found = lines.filter((l) => l.startsWith(prefix))
          return found.length >= count && found
        },
        { timeout, message: `${count} lines "${prefix}…" from ${binary}` },
      ),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
        child.stdin.end()
        await exited
        clearTimeout(timer)
      }
    },
  }
}

// The fake remote service on a port of its own. `control(path, body)` reaches its control routes.
export async function startRemote() {
  const helper = startHelper(env('QUILL_FAKE_REMOTE_BIN'), ['--port', '0'])
  const prefix = 'fake remote service listening on '
  const base = (await helper.line(prefix)).slice(prefix.length).trim()
  const control = async (path, body) => {
    const res = await fetch(`${base}/__control/${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    return (await res.json()).data
  }
  return { base, control, stop: helper.stop }
}

// The page's controls, reached by their data-test names. Quasar animates dialogs, menus and popups in;
// clicks wait until that is over.
export function pageOf(app) {
  const css = (test) => `[data-test=${test}]`
  const page = {
    css,
    // Waits for the element, and for its text (textContent) when one is given.
    async wait(test, { text, timeout } = {}) {
      return waitFor(
        async () => {
          const found = await app.execute(
            'const el = document.querySelector(arguments[0]); return el ? [el.textContent.trim()] : null',
            css(test),
          )
          if (!found) return false
          if (text === undefined) return true
          return text instanceof RegExp ? text.test(found[0]) : found[0] === text
        },
        { timeout, message: `${test}${text !== undefined ? ` with text ${text}` : ''}` },
      )
    },
    click: (test) => page.clickCss(css(test)),
    async clickCss(selector) {
      await waitFor(
        async () => {
          if (!(await page.settled(selector))) return false
          await app.click(selector)
          return true
        },
        { message: `a click on ${selector}` },
      )
    },
    settled: (selector) =>
      app.execute(
        "return !document.querySelector('[class*=\"q-transition--\"]') && !!document.querySelector(arguments[0])",
        selector,
      ),
    // Follows the drawer's entry for a route.
    drawer: (route) => page.clickCss(`[data-test=drawer-link][data-link="${route}"]`),
    async fill(test, text) {
      const id = await app.waitForElement(css(test))
      await app.execute(
        "const el = document.querySelector(arguments[0]); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true }))",
        css(test),
      )
      if (text) await app.request('POST', `/element/${id}/value`, { text })
    },
    value: (test) => app.execute('return document.querySelector(arguments[0])?.value ?? null', css(test)),
    attribute: (test, name) =>
      app.execute('return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null', css(test), name),
    async hash() {
      return decodeURIComponent(new URL(await app.url()).hash)
    },
    async waitHash(predicate, message) {
      return waitFor(async () => {
        const hash = await page.hash()
        return predicate(hash) && hash
      }, { message: message ?? 'the route' })
    },
    // Texts of the notifications on screen.
    notifications: () =>
      app.execute(
        "return [...document.querySelectorAll('.q-notification__message')].map((n) => n.textContent.trim())",
      ),
    notified: (text, timeout) =>
      waitFor(async () => (await page.notifications()).includes(text), { timeout, message: `the notice ${text}` }),
    dialogGone: () =>
      waitFor(async () => (await app.findAll('.q-dialog')).length === 0, { message: 'the dialog to close' }),
    server: () =>
      app.execute(
        "const b = document.querySelector('[data-test=server-button]'); return b && [b.dataset.running, b.textContent.trim()]",
      ),
  }
  return page
}

// Starts the program against a new fake remote service with the collector server's port stored as the
// user would have it, signs in on the login page and waits for the server to run. `call(method, ...args)`
// calls a bridge method from the page.
export async function signIn(launch) {
  const remote = await startRemote()
  try {
    const app = await launch(programs.app, { args: ['--automation', '--remote-base-url', remote.base] })
    const page = pageOf(app)
    await page.wait('login-page')
    const serverPort = await freePort()
    // Quasar's local storage keeps numbers as "__q_numb|…".
    await app.execute(`localStorage.setItem('http_server_port', '__q_numb|${serverPort}')`)
    await page.fill('login-account', 'demo')
    await page.fill('login-password', 'demo123')
    await page.click('login-submit')
    await page.wait('user-menu', { text: /演示用户/ })
    await waitFor(async () => (await page.server())?.[0] === 'true', { message: 'the collector server to run' })
    const call = (method, ...args) => app.run('return await window.App[args[0]](...args.slice(1))', method, ...args)
    return { app, page, call, remote, serverPort }
  } catch (e) {
    await remote.stop()
    throw e
  }
}
