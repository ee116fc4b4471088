// The settings page in the real window with the fake remote service: the repair and compaction of the
// local database, the reload of the collection rules, the help pages, and the collector server started
// and stopped from its port field, also on a port that another program holds.
import assert from 'node:assert/strict'
import { createServer } from 'node:net'

import { e2eTest, openedUrls } from './lib/harness.mjs'
import { ping, signIn, startRemote } from './lib/task_ui.mjs'
import { freePort, waitFor } from './lib/webdriver.mjs'

// Another program on a port, on every interface as the collector server would listen.
function holdPort(port) {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(port, () => resolve(server))
  })
}

e2eTest('the settings page repairs and compacts the database and controls the collector server', async ({
  launch,
}) => {
  const remote = await startRemote()
  let holder
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    await page.drawer('/setting')
    await waitFor(async () => (await page.hash()) === '#/setting', { message: 'the settings page' })
    await page.wait('page-title', { text: '系统设置' })
    assert.equal(await page.value('setting-port'), String(serverPort))

    // Database and collection rules: each answers with its notice, and the data stays usable.
    const added = await call('LocalApiAdd', 'goods_task.add', [], {
      type: 0,
      name: '设置页任务',
      platform: 'taobao',
      keywords: '茶',
      max_page: 1,
      search_url: 'https://s.taobao.com/search?q=tea',
    }, true)
    assert.equal(added.errcode, 0, JSON.stringify(added))
    await page.click('setting-db-init')
    await page.notified('修复成功')
    await page.click('setting-db-vacuum')
    await page.notified('执行成功')
    const list = await call('LocalApiCommonQueryList', 'goods_task.list', { reset: true, limit: 20, filter: {} })
    assert.deepEqual(list.data.map((r) => r.name), ['设置页任务'])
    const selectorLoads = async () =>
      (await remote.control('requests')).filter((r) => r.method === 'POST' && r.target.startsWith('/collect_selectors.all'))
        .length
    const before = await selectorLoads()
    // The same notice again would join the one on screen; it goes first.
    await waitFor(async () => !(await page.notifications()).includes('执行成功'), { message: 'the notice to go' })
    await page.click('setting-reload-selectors')
    await page.notified('执行成功')
    assert.equal(await selectorLoads(), before + 1)

    await page.click('setting-download')
    await page.click('setting-help')
    await waitFor(
      () =>
        openedUrls().includes(`${remote.base}/docs/home.html`) && openedUrls().includes(`${remote.base}/docs/help.html`),
      { message: 'the two pages in the browser' },
    )

    // While the server runs the port is read-only; "停止服务" stops it at once.
    assert.notEqual(await page.attribute('setting-port', 'readonly'), null)
    await page.wait('setting-server', { text: '停止服务' })
    await page.click('setting-server')
    await page.wait('setting-server', { text: '启动服务' })
    await page.notified('服务已关闭')
    assert.equal(await ping(serverPort), false)
    assert.equal(await page.attribute('setting-port', 'readonly'), null)

    // A port that another program holds: the start fails with the program's text, nothing changes.
    const taken = await freePort()
    holder = await holdPort(taken)
    await page.fill('setting-port', String(taken))
    await page.click('setting-server')
    await page.notified('服务启动失败，端口已经被占用')
    assert.equal(await page.attribute('setting-port', 'readonly'), null)
    assert.equal(await page.value('setting-port'), String(taken))
    await page.wait('setting-server', { text: '启动服务' })
    assert.deepEqual(await page.server(), ['false', `服务未启动(${serverPort})`])
    assert.equal(await app.execute("return localStorage.getItem('http_server_port')"), `__q_numb|${serverPort}`)
    assert.equal(await call('IsHttpServerRunning'), false)

    // A free port starts it; the header and the stored port follow.
    const other = await freePort()
    await page.fill('setting-port', String(other))
    await page.click('setting-server')
    await page.wait('setting-server', { text: '停止服务' })
    await waitFor(async () => (await page.server())?.[1] === `服务运行中(${other})`, { message: 'the header' })
    assert.ok(await ping(other))
    assert.equal(await app.execute("return localStorage.getItem('http_server_port')"), `__q_numb|${other}`)
    assert.notEqual(await page.attribute('setting-port', 'readonly'), null)
  } finally {
    holder?.close()
    await remote.stop()
  }
})
