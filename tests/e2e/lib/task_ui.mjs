// Shared pieces of the web UI's end-to-end tests: the fake remote service and fake collector as child
// programs, a signed-in program with its collector server running, and the page's controls by their
// data-test names.
//
//   const remote = await startRemote()
//   const { app, page, serverPort, call } = await signIn(launch, remote)
//   const collector = startCollector(serverPort)
//   await page.drawer('/goods_task')
import assert from 'node:assert/strict'

import { programs, required } from './harness.mjs'
import { startHelper } from './helpers.mjs'
import { freePort, waitFor } from './webdriver.mjs'

// The fake remote service on a port of its own; `control(path, body)` reaches its control routes.
export async function startRemote() {
  const helper = startHelper(required('QUILL_FAKE_REMOTE_BIN'), ['--port', '0'], { name: 'the fake remote service' })
  const prefix = 'fake remote service listening on '
  let line
  try {
    line = await helper.line(prefix)
  } catch (e) {
    await helper.stop()
    throw e
  }
  const base = line.slice(prefix.length).trim()
  const control = async (path, body) => {
    const res = await fetch(`${base}/__control/${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    return (await res.json()).data
  }
  // The UI's and the program's POSTs to one path, oldest first (CORS preflights left out).
  const requests = async (path) =>
    (await control('requests')).filter((r) => r.method === 'POST' && r.target.split('?')[0] === path)
  return { base, control, requests, stop: helper.stop }
}

// Whether the collector server answers on `port`.
export async function ping(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/ping`)
    return (await res.text()) === 'pong'
  } catch {
    return false
  }
}

// The fake browser collector, connected to the program's collector server on `port`. It ends by itself
// when the program closes its connection (exit status 3) or after the requests it was told to answer
// (--exit-after, --disconnect-after: 0); any other end before stop() fails the test.
export async function startCollector(port, args = []) {
  const helper = startHelper(required('QUILL_FAKE_COLLECTOR_BIN'), ['--port', String(port), ...args], {
    name: 'the fake collector',
    endsByItself: (code) => code === 0 || code === 3,
  })
  try {
    await helper.line('apiinfo ')
  } catch (e) {
    await helper.stop()
    throw e
  }
  return helper
}

// The page's controls, reached by their data-test names. Quasar animates dialogs and menus in; clicks
// wait until that is over.
export function pageOf(app) {
  const css = (test) => `[data-test=${test}]`
  const page = {
    // Waits for the element, and for its text when one is given (textContent, trimmed).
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
    // Waits until the field's value passes the check (a text, a RegExp or a function).
    async waitValue(test, expected, { timeout } = {}) {
      return waitFor(
        async () => {
          const value = await page.value(test)
          if (value === null) return false
          if (typeof expected === 'function') return expected(value) && value
          if (expected instanceof RegExp) return expected.test(value) && value
          return value === expected && value
        },
        { timeout, message: `${test} with value ${expected}` },
      )
    },
    value: (test) =>
      app.execute('const el = document.querySelector(arguments[0]); return el ? el.value : null', css(test)),
    attribute: (test, name) =>
      app.execute('return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null', css(test), name),
    click: (test) => page.clickCss(css(test)),
    async clickCss(selector) {
      await waitFor(
        async () => {
          if (!(await page.settled(selector))) return false
          // As a user scrolls a list row into the middle of the list before clicking it: the driver's own
          // scrolling only brings it to the list's edge, where a scroll bar may still cover it.
          await app.execute(
            "document.querySelector(arguments[0])?.scrollIntoView({ block: 'center', inline: 'nearest' })",
            selector,
          )
          await app.click(selector)
          return true
        },
        { message: `a click on ${selector}` },
      )
    },
    settled: (selector) =>
      app.execute(
        "return !document.querySelector('[class*=\"q-transition--\"], .q-loading') && !!document.querySelector(arguments[0])",
        selector,
      ),
    drawer: (route) => page.clickCss(`[data-test=drawer-link][data-link="${route}"]`),
    async fill(test, text) {
      const id = await app.waitForElement(css(test))
      await app.execute(
        "const el = document.querySelector(arguments[0]); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true }))",
        css(test),
      )
      if (text) await app.request('POST', `/element/${id}/value`, { text })
    },
    // Puts a text into a field at once, as a paste does (line feeds included).
    async paste(test, text) {
      await app.waitForElement(css(test))
      await app.execute(
        "const el = document.querySelector(arguments[0]); el.value = arguments[1]; el.dispatchEvent(new Event('input', { bubbles: true }))",
        css(test),
        text,
      )
    },
    // Opens a select and picks the option with this label.
    async select(test, label) {
      await waitFor(() => page.settled(css(test)), { message: `the select ${test}` })
      await app.execute(
        "document.querySelector(arguments[0]).closest('.q-field').querySelector('.q-field__control').click()",
        css(test),
      )
      await waitFor(() => page.settled('.q-menu .q-item'), { message: `the options of ${test}` })
      // A notice in the middle of the window may lie over the option for a moment and take the click
      // without the driver saying so: the option counts as picked once the menu has closed, and is
      // clicked again while it stays open.
      const closed = async () => (await app.findAll('.q-menu')).length === 0
      await waitFor(
        async () => {
          if (await closed()) return true
          await app.clickText('.q-menu .q-item', label)
          return waitFor(closed, { timeout: 2000, message: `the options of ${test} to close` }).catch(() => false)
        },
        { message: `the option ${label} of ${test} picked` },
      )
    },
    async hash() {
      return new URL(await app.url()).hash
    },
    notifications: () =>
      app.execute(
        "return [...document.querySelectorAll('.q-notification__message')].map((n) => n.textContent.trim())",
      ),
    // Waits until the notice is on show, or has been shown since the wait began: a notice stays 2.5 s, and
    // on a busy machine one look at the page and the next may lie further apart than that.
    async notified(text, timeout) {
      let since
      await waitFor(
        async () => {
          const seen = await app.execute(WATCH_NOTICES, since ?? -1)
          since ??= seen.count
          return seen.onScreen.includes(text) || seen.since.includes(text)
        },
        { timeout, message: `the notice "${text}"` },
      )
    },
    // From now on every notification shown is written down, also one that leaves before it is looked at.
    // A notice shown again while it is still on screen joins it, with a badge that counts the times.
    recordNotices: () => app.execute(`${noticeLog('shownNotices', 'seenTimes')} return true`),
    // How often a notice has been shown since recordNotices.
    noticeCount: async (text) => (await app.execute('return window.shownNotices')).filter((t) => t === text).length,
    // Waits until the notice has been shown `count` times since recordNotices.
    async noticeShown(text, count, timeout) {
      try {
        await waitFor(async () => (await page.noticeCount(text)) >= count, { timeout })
      } catch {
        const shown = await app.execute('return window.shownNotices').catch(() => null)
        throw new Error(`timed out waiting for the notice "${text}" (${count} times); shown: ${JSON.stringify(shown)}`)
      }
    },
    // The rows of the list on show, each as { column label: cell text }; the check-box column has the
    // label "".
    tableRows: () =>
      app.execute(`
        const table = document.querySelector('[data-test=query-table] table')
        if (!table) return []
        const labels = [...table.querySelectorAll('thead th')].map((th) => th.textContent.trim())
        return [...table.querySelectorAll('tbody tr')]
          .map((tr) => [...tr.querySelectorAll('td')])
          .filter((cells) => cells.length === labels.length)
          .map((cells) => Object.fromEntries(labels.map((label, i) => [label, cells[i].textContent.trim()])))`),
    // The column labels of the list on show.
    tableLabels: () =>
      app.execute(
        "return [...document.querySelectorAll('[data-test=query-table] thead th')].map((th) => th.textContent.trim())",
      ),
    // The header's server button: [data-running, its label].
    server: () =>
      app.execute(
        "const b = document.querySelector('[data-test=server-button]'); return b && [b.dataset.running, b.textContent.trim()]",
      ),
    dialogGone: () =>
      waitFor(async () => (await app.findAll('.q-dialog')).length === 0, { message: 'the dialog to close' }),
    // The text of the list row that holds `text`, once there is one.
    row: (text, check = () => true) =>
      waitFor(
        async () => {
          const found = await app.execute(
            "return [...document.querySelectorAll('tbody tr')].map((tr) => tr.textContent).find((t) => t.includes(arguments[0])) ?? null",
            text,
          )
          return found !== null && check(found) && found
        },
        { message: `a list row with ${text}` },
      ),
    // Clicks the button `test` of the list row that holds `text`, once the list shows it: a list that
    // is being loaded again may still show its earlier rows.
    async rowButton(text, test) {
      const row = await waitFor(
        async () => {
          if (!(await page.settled('tbody tr'))) return false
          const index = await app.execute(
            "return [...document.querySelectorAll('tbody tr')].findIndex((tr) => tr.textContent.includes(arguments[0]))",
            text,
          )
          return index >= 0 && index + 1
        },
        { message: `a list row with ${text}` },
      )
      await page.clickCss(`tbody tr:nth-child(${row}) [data-test=${test}]`)
    },
    // Opens the dialog of `task` (its name and id) from its list page, and waits until it shows the task.
    async openTask(route, task) {
      const [title, kind] = TASK_PAGES[route]
      await page.drawer(route)
      await page.wait('page-title', { text: title })
      await page.click(`${kind}-task-query`)
      await page.rowButton(task.name, `${kind}-row-detail`)
      await page.waitValue(`${kind}-task-id`, task.id)
    },
  }
  return page
}

// Starts, once a page, the log window[name] of every notice shown from then on; a notice shown again
// while on screen joins it with a badge that counts the times, and each time counts. `seen` is the
// notice's dataset key for the times already logged.
const noticeLog = (name, seen) => `
  if (!window.${name}) {
    window.${name} = []
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('.q-notification')) {
        const message = n.querySelector('.q-notification__message')
        if (!message) continue
        const times = Number(n.querySelector('.q-notification__badge')?.textContent) || 1
        for (let logged = Number(n.dataset.${seen} || 0); logged < times; logged++) {
          window.${name}.push(message.textContent.trim())
        }
        n.dataset.${seen} = String(Math.max(times, Number(n.dataset.${seen} || 0)))
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true })
  }`

// Keeps a log of notices of its own (apart from recordNotices, which a test starts itself); gives the
// notices on show, the log's length, and what the log took from index arguments[0] on (nothing for -1).
const WATCH_NOTICES = `${noticeLog('__e2eNotices', 'e2eSeen')}
  const onScreen = [...document.querySelectorAll('.q-notification__message')].map((n) => n.textContent.trim())
  const from = arguments[0]
  return { onScreen, count: window.__e2eNotices.length, since: from < 0 ? [] : window.__e2eNotices.slice(from) }`

// The task list pages: their title, and the data-test prefix of their list and dialog.
const TASK_PAGES = {
  '/goods_task': ['商品采集任务', 'goods'],
  '/sku_task': ['SKU采集任务', 'item'],
  '/comment_task': ['评价采集任务', 'item'],
}

// Starts the program against the fake remote service, signs in through the login page and waits for
// the collector server to run. `call(method, ...args)` calls a bridge method. `launchOptions` go to
// `launch` (for example `cwd`).
export async function signIn(launch, remote, launchOptions = {}) {
  const app = await launch(programs.app, {
    ...launchOptions,
    args: ['--automation', '--remote-base-url', remote.base],
  })
  const page = pageOf(app)
  await page.wait('login-page')
  const serverPort = await freePort()
  // Quasar's local storage keeps numbers as "__q_numb|…".
  await app.execute(`localStorage.setItem('http_server_port', '__q_numb|${serverPort}')`)
  await page.fill('login-account', 'demo')
  await page.fill('login-password', 'demo123')
  await page.click('login-submit')
  await waitFor(
    () => app.execute("return document.querySelector('[data-test=server-button]')?.dataset.running === 'true'"),
    { message: 'the collector server to run' },
  )
  const call = (method, ...args) => app.run('return await window.App[args[0]](...args.slice(1))', method, ...args)
  return { app, page, serverPort, call }
}

// A keyword search task of one page, added through `call` (signIn's) and collected by the fake collector
// `collector`; gives the task as the program stored it.
export async function collectedGoodsTask(call, collector, name, extra = {}) {
  const data = {
    type: 0,
    name,
    platform: 'taobao',
    search_url: `https://s.taobao.com/search?q=${encodeURIComponent(name)}`,
    max_page: 1,
    fetch_sku: 0,
    ...extra,
  }
  const added = await call('LocalApiAdd', 'goods_task.add', Object.keys(data), data, true)
  assert.equal(added.errcode, 0, JSON.stringify(added))
  const queued = await call('ExecSearchTaskEnqueue', added.data, 'taobao', 0, 1, '')
  assert.equal(queued.errcode, 0, JSON.stringify(queued))
  await collector.line(`done type=0 id=${added.data.id} `)
  return added.data
}
