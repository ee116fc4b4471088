// The program itself: its window with the embedded UI, the title with the signal port, the
// single-instance rule with a second real start, and the quit after the page confirmed it.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

import { e2eTest, programs, runToEnd, startRemoteService, x11 } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'

const TITLE = 'Tessaline单机版'

function portOf(app) {
  return waitFor(
    () => {
      const file = join(app.dir, 'port.lock')
      return existsSync(file) && /^[1-9][0-9]*$/.test(readFileSync(file, 'utf8')) && readFileSync(file, 'utf8')
    },
    { message: 'port.lock' },
  )
}

e2eTest('the window shows the embedded UI, which reaches the bound object', async ({ launch }) => {
  const app = await launch(programs.app)
  // A new start has no session, so the UI opens on its login page.
  await app.waitForElement('[data-test=login-page]')
  assert.equal(await app.url(), 'app://localhost/#/login?redirect=/')
  assert.deepEqual(await app.run('return await window.App.GetAppInfo()'), { appVersion: '1.2.10', appName: TITLE })
  assert.equal(await app.execute('return document.title'), 'quillane')
})

e2eTest('the title gets the signal port, and a second start brings the window to the front and ends', async ({ launch }) => {
  const app = await launch(programs.app)
  const port = await portOf(app)
  const window = await waitFor(() => x11.find((w) => w.title === `${TITLE}[${port}]`), {
    message: 'the title with the port',
  })
  const cover = await x11.cover()
  try {
    const order = async () => (await x11.windows()).map((w) => w.id)
    let ids = await order()
    assert.ok(ids.indexOf(cover.id) > ids.indexOf(window.id), 'the cover starts above the window')

    const second = await runToEnd(app.binary, [], { timeout: 20000 })
    assert.equal(second.code, 0, second.stderr)
    await waitFor(
      async () => {
        ids = await order()
        return ids.indexOf(window.id) > ids.indexOf(cover.id)
      },
      { message: 'the window above the cover' },
    )
    // Still one window of the program, and the title keeps its port.
    const windows = (await x11.windows()).filter((w) => w.mapped && w.title.startsWith(TITLE))
    assert.deepEqual(
      windows.map((w) => w.title),
      [`${TITLE}[${port}]`],
    )
    assert.equal(readFileSync(join(app.dir, 'port.lock'), 'utf8'), port)
  } finally {
    await cover.remove()
  }
})

e2eTest('closing the window asks the page, and the program ends only after the user confirms', async ({ launch }) => {
  const app = await launch(programs.app)
  await app.waitForElement('[data-test=login-page]')
  const window = await waitFor(() => x11.find((w) => w.title.startsWith(TITLE)), { message: 'the window' })

  await x11.close(window.id)
  await app.waitForElement('.q-dialog', { text: /确定退出当前应用？/ })
  // The program ends while WebDriver still waits for the click's answer.
  await app.clickText('.q-dialog button', '确定').catch(() => {})
  await waitFor(async () => !(await x11.find((w) => w.id === window.id)), { message: 'the window to close' })
})

e2eTest('cancelling the quit keeps the window', async ({ launch }) => {
  const app = await launch(programs.app)
  await app.waitForElement('[data-test=login-page]')
  const window = await waitFor(() => x11.find((w) => w.title.startsWith(TITLE)), { message: 'the window' })
  await x11.close(window.id)
  await app.waitForElement('.q-dialog', { text: /确定退出当前应用？/ })
  await app.clickText('.q-dialog button', '取消')
  await waitFor(async () => (await app.findAll('.q-dialog')).length === 0, { message: 'the dialog to close' })
  assert.ok(await x11.find((w) => w.id === window.id), 'the window is still there')
})

e2eTest('the page reaches the fake remote service across origins', async ({ launch }) => {
  const remote = await startRemoteService()
  try {
    const app = await launch(programs.app)
    await app.waitForElement('[data-test=login-page]')
    const reply = await app.run(
      `const res = await fetch(args[0] + '/local/login', {
         method: 'POST',
         headers: { 'Content-Type': 'application/json', 'zq-session': 'none' },
         body: JSON.stringify({ code: 'nobody', password: 'x' }),
       })
       return { status: res.status, body: await res.json() }`,
      remote.url,
    )
    assert.equal(reply.status, 200)
    assert.ok('errcode' in reply.body, JSON.stringify(reply.body))
  } finally {
    await remote.stop()
  }
})
