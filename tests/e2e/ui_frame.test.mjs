// The web UI's frame in the real window with the fake remote service: the login guard, the login page,
// the main layout with the collector-server control, the quit confirmation and a session taken over
// elsewhere.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'

import { e2eTest, openedUrls, programs, x11 } from './lib/harness.mjs'
import { pageOf, ping, startRemote } from './lib/task_ui.mjs'
import { freePort, waitFor } from './lib/webdriver.mjs'

const TITLE = 'Tessaline单机版'

// Starts the program against the fake service, with the collector server's port stored as the user
// would have it, and waits for its login page.
async function start(launch, remote) {
  const app = await launch(programs.app, { args: ['--automation', '--remote-base-url', remote.base] })
  const page = pageOf(app)
  await page.wait('login-page')
  const serverPort = await freePort()
  // Quasar's local storage keeps numbers as "__q_numb|…".
  await app.execute(`localStorage.setItem('http_server_port', '__q_numb|${serverPort}')`)
  return { app, page, serverPort }
}

async function login(page, password = 'demo123') {
  await page.fill('login-account', 'demo')
  await page.fill('login-password', password)
  await page.click('login-submit')
}

function header(request, name) {
  const key = Object.keys(request.headers).find((k) => k.toLowerCase() === name)
  return key === undefined ? undefined : request.headers[key]
}

async function signedIn(app, page, serverPort) {
  await page.wait('user-menu', { text: /演示用户/ })
  await waitFor(async () => (await page.server())?.[0] === 'true', { message: 'the collector server to run' })
  assert.deepEqual(await page.server(), ['true', `服务运行中(${serverPort})`])
  assert.ok(await ping(serverPort), 'the collector server answers')
}

e2eTest('the guard, the login page and the collector-server control', async ({ launch }) => {
  const remote = await startRemote()
  try {
    const { app, page, serverPort } = await start(launch, remote)

    // A page asked for without a session leads to the login page, which remembers it.
    await app.execute("location.hash = '#/task_queue'")
    await waitFor(async () => (await page.hash()) === '#/login?redirect=/task_queue', { message: 'the guard' })

    await login(page, 'wrong')
    await waitFor(async () => (await page.notifications()).includes('账号或密码错误'), { message: 'the errmsg' })
    assert.equal(await page.hash(), '#/login?redirect=/task_queue')
    assert.equal(await ping(serverPort), false)

    await login(page)
    await signedIn(app, page, serverPort)
    assert.equal(await page.hash(), '#/task_queue')
    await page.wait('page-title', { text: '任务执行序列' })

    // The service got the digest of the password and the program's version; the program got the session.
    const [, good] = await remote.requests('/local/login')
    const body = JSON.parse(good.body)
    assert.deepEqual(body, {
      usercode: 'demo',
      password: createHash('md5').update('demo123').digest('hex'),
      version: '1.2.10',
    })
    await waitFor(async () => (await remote.requests('/local/auth.get')).length > 0, { message: 'auth.get' })
    const session = header((await remote.requests('/local/auth.get'))[0], 'zq-session')
    assert.match(session, /^[0-9a-f]{32}$/)
    assert.equal(await app.execute("return localStorage.getItem('last_user_code')"), '__q_strn|demo')
    // The session lives in memory only.
    assert.equal(await app.execute('return JSON.stringify(localStorage).includes(arguments[0])', session), false)

    // The header's control asks before it stops the server, and starts it again at once.
    await page.click('server-button')
    await page.wait('confirm-dialog', { text: /停止服务将不能执行采集任务，确定要停止服务？/ })
    await page.click('confirm-ok')
    await waitFor(async () => (await page.server())[0] === 'false', { message: 'the server to stop' })
    assert.deepEqual(await page.server(), ['false', `服务未启动(${serverPort})`])
    await waitFor(async () => (await page.notifications()).includes('服务已关闭'), { message: '服务已关闭' })
    assert.equal(await ping(serverPort), false)
    await page.click('server-button')
    await waitFor(async () => (await page.server())[0] === 'true', { message: 'the server to start again' })
    assert.ok(await ping(serverPort))

    // The drawer leads to its pages; the help goes to the user's browser.
    await page.drawer('/setting')
    await waitFor(async () => (await page.hash()) === '#/setting', { message: 'the settings page' })
    await page.click('user-menu')
    await page.click('menu-help')
    await waitFor(() => openedUrls().includes(`${remote.base}/docs/help.html`), { message: 'the help page' })

    // Logging out from the menu shows the login page and stops the server.
    await page.click('user-menu')
    await page.click('menu-logout')
    await page.wait('confirm-dialog', { text: /确定退出登录状态，并跳转到登录页面？/ })
    await page.click('confirm-ok')
    await page.wait('login-page')
    assert.equal(await page.hash(), '#/login')
    await waitFor(async () => !(await ping(serverPort)), { message: 'the server to stop after the logout' })
    const logouts = await waitFor(async () => {
      const list = await remote.requests('/local/logout')
      return list.length === 1 && list
    }, { message: 'the remote logout' })
    assert.equal(header(logouts[0], 'zq-session'), session)
  } finally {
    await remote.stop()
  }
})

e2eTest('quitting asks first, and ends the session on the way out', async ({ launch }) => {
  const remote = await startRemote()
  try {
    const { app, page, serverPort } = await start(launch, remote)
    await login(page)
    await signedIn(app, page, serverPort)
    const window = await waitFor(() => x11.find((w) => w.title.startsWith(TITLE)), { message: 'the window' })

    await x11.close(window.id)
    await page.wait('confirm-dialog', { text: /确定退出当前应用？/ })
    await page.click('confirm-cancel')
    await page.dialogGone()
    assert.ok(await x11.find((w) => w.id === window.id), 'the window stays after "取消"')
    assert.ok(await ping(serverPort))

    await x11.close(window.id)
    await page.wait('confirm-dialog', { text: /确定退出当前应用？/ })
    // The program ends while WebDriver still waits for the click's answer.
    await waitFor(() => page.settled('[data-test=confirm-ok]'), { message: 'the dialog' })
    await app.click('[data-test=confirm-ok]').catch(() => {})
    await waitFor(async () => !(await x11.find((w) => w.id === window.id)), { message: 'the window to close' })
    assert.equal(await ping(serverPort), false)
  } finally {
    await remote.stop()
  }
})

e2eTest('a session taken over elsewhere leads back to the login page once, and a new login works', async ({
  launch,
}) => {
  const remote = await startRemote()
  try {
    const { app, page, serverPort } = await start(launch, remote)
    await login(page)
    await signedIn(app, page, serverPort)
    await page.drawer('/setting')
    await waitFor(async () => (await page.hash()) === '#/setting', { message: 'the settings page' })

    // After a takeover the remote logout fails; the UI ends its session all the same.
    await page.recordNotices()
    await remote.control('script', { path: '/local/logout', json: { errcode: 1, errmsg: '会话已被顶替' }, times: -1 })
    await remote.control('takeover', {})
    const dialog = await waitFor(() => x11.find((w) => w.title === '确认信息'), {
      timeout: 20000,
      message: 'the takeover dialog',
    })
    await x11.close(dialog.id)

    await page.wait('login-page')
    assert.equal(await page.hash(), '#/login')
    await waitFor(async () => !(await ping(serverPort)), { message: 'the server to stop' })
    // The page tells the service only after it has ended the session here.
    await waitFor(async () => (await remote.requests('/local/logout')).length === 1, { message: 'the remote logout' })

    // A new login starts over: the server runs again, and no second takeover dialog follows. The login
    // checks its new session once itself; then the watch checks it, and sends its second check only
    // once the answer to its first has been handled (a dialog would hold it). So once three checks
    // with the new session have come, no dialog can still be on its way.
    const checksBefore = (await remote.requests('/local/auth.get')).length
    const takenOver = header((await remote.requests('/local/auth.get')).at(-1), 'zq-session')
    await login(page)
    await signedIn(app, page, serverPort)
    assert.equal(await page.hash(), '#/')
    const newChecks = async () => (await remote.requests('/local/auth.get')).slice(checksBefore)
    const seen = await waitFor(
      async () => {
        const dialogShown = await x11.find((w) => w.title === '确认信息')
        return dialogShown ? 'dialog' : (await newChecks()).length >= 3 && 'checks'
      },
      { timeout: 30000, message: 'three session checks after the new login' },
    )
    assert.equal(seen, 'checks', 'a second takeover dialog')
    const checked = new Set((await newChecks()).map((r) => header(r, 'zq-session')))
    assert.equal(checked.size, 1, `the checks after the new login carry one session: ${[...checked]}`)
    assert.notEqual([...checked][0], takenOver, 'the new login has a session of its own')
    assert.equal(await page.hash(), '#/')
    assert.equal((await remote.requests('/local/logout')).length, 1)
    // The failed remote logout, answered long before the new login went out, showed nothing (the
    // stopped server's own notice may show).
    assert.deepEqual((await app.execute('return window.shownNotices')).filter((t) => t !== '服务已关闭'), [])
  } finally {
    await remote.stop()
  }
})
