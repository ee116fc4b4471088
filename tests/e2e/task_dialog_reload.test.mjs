// Task dialogs left open in the real window while the fake collector works on their tasks: a press that
// asks to queue page requests, whether the program queues them, finds them stored or refuses them, loads
// the task again, so the dialog, and the list row under it, show where the collector has taken the task.
// The dialog after the press keeps its buttons inside the dialog and the window. A task deleted in its
// dialog takes its own row out of a list queried again behind the dialog.
import assert from 'node:assert/strict'
import { join } from 'node:path'

import { dialogFaults } from './lib/dialog_layout.mjs'
import { e2eTest, screenPicture } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { artifactsDir, waitFor } from './lib/webdriver.mjs'

const STORED = '已经采集过，没有重复加入执行队列'
const NOT_CONNECTED = '浏览器插件服务还未启动或未连接'
const SIZES = [
  [800, 600],
  [1280, 800],
]

// From now on the page counts its LocalApiGet calls, and holds them back while window.__holdGets is set
// (where the calls leave the page: the bound object is frozen), so that the test can look at the
// loading overlay of a load that has not come back yet.
function countAndHoldLoads(app) {
  return app.execute(`
    if (window.__held) return
    window.__gets = 0
    window.__holdGets = false
    window.__held = []
    const channel = window.webkit.messageHandlers.quillbridge
    const post = channel.postMessage.bind(channel)
    channel.postMessage = (text) => {
      let method = ''
      try {
        const message = JSON.parse(text)
        if (message.t === 'call') method = message.method
      } catch {}
      if (method !== 'LocalApiGet') return post(text)
      window.__gets++
      if (!window.__holdGets) return post(text)
      return new Promise((resolve, reject) => window.__held.push(() => post(text).then(resolve, reject)))
    }`)
}

// The loading overlay on show, once it has faded in: its text and box, or null.
const OVERLAY = `
  const overlay = document.querySelector('.q-loading')
  if (!overlay || overlay.closest('[class*="q-transition--"]')) return null
  const r = overlay.getBoundingClientRect()
  return {
    text: overlay.textContent.trim(),
    box: [r.left, r.top, r.right, r.bottom],
    window: [innerWidth, innerHeight],
  }`

e2eTest('a task dialog left open shows the task as it is now after a press', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    const add = async (api, data) => {
      const reply = await call('LocalApiAdd', api, Object.keys(data), data, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const get = async (api, id) => (await call('LocalApiGet', api, id)).data
    const runningCount = (count) =>
      waitFor(async () => (await call('ExecTaskQueueSum')).pageCount === count, { message: `${count} pages running` })
    // A collector that reports nine pages running still takes requests; its count tells that it is
    // connected, and the count's return to 0 that the program has seen it go. It leaves room for one
    // request a dispatch pass: a pass reads the room once and waits seconds after each request it sends,
    // so a pass with room left would still be running when the next collector comes, and would send that
    // one what the test queues for it to hold.
    const collectingCollector = async () => {
      const started = await startCollector(serverPort, ['--busy', '9'])
      await runningCount(9)
      return started
    }
    // Presses `buttons` of the dialog `prefix` and waits for `notice`; the load that follows is held
    // while the overlay is looked at at each size and `stale()` checks that the dialog still shows what
    // it had. Gives the faults seen.
    const press = async (prefix, buttons, notice, stale) => {
      const faults = []
      await app.execute('window.__gets = 0; window.__holdGets = true')
      for (const button of buttons) await page.click(button)
      await page.notified(notice)
      await waitFor(() => app.execute('return window.__held.length === 1'), { message: 'the load to leave' })
      for (const [width, height] of SIZES) {
        await app.setWindowRect({ width, height })
        const overlay = await waitFor(
          async () => {
            const o = await app.execute(OVERLAY)
            return o && o.window[0] === width && o.window[1] === height && o
          },
          { message: `the loading overlay at ${width}×${height}` },
        )
        await app.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))')
        screenPicture(join(artifactsDir(), `task_dialog_reload_${prefix}_loading-${width}x${height}.png`))
        if (overlay.text !== '正在载入数据') faults.push(`${prefix} overlay text ${overlay.text}`)
        if (overlay.box.join() !== [0, 0, width, height].join()) faults.push(`${prefix} overlay at ${overlay.box}`)
      }
      await stale()
      await app.execute('window.__holdGets = false; for (const go of window.__held.splice(0)) go()')
      await waitFor(() => page.settled(`[data-test=${prefix}-dialog]`), { message: 'the overlay to go' })
      assert.equal(await app.execute('return window.__gets'), 1)
      return faults
    }
    await countAndHoldLoads(app)
    collector = await collectingCollector()

    // A keyword search of two pages, its dialog opened before it has run.
    const goods = await add('goods_task.add', {
      type: 0,
      name: '重载商品任务',
      platform: 'taobao',
      search_url: 'https://s.taobao.com/search?q=reload',
      max_page: 2,
      fetch_sku: 0,
    })
    await page.openTask('/goods_task', goods)
    await page.wait('goods-task-exec', { text: '执行任务' })

    // Behind the dialog the collector collects both pages; the dialog still shows the task unrun.
    assert.equal((await call('ExecSearchTaskEnqueue', goods, 'taobao', 0, 1, '')).errcode, 0)
    await collector.line(`done type=0 id=${goods.id} result=finished`)
    await waitFor(async () => (await get('goods_task.get', goods.id)).run_state === 3, { message: 'the task done' })
    assert.equal(await page.value('goods-task-finished-pages'), '0')

    // "执行任务" asks for page 1, which is stored: the press queues nothing and says so.
    const faults = await press('goods-task', ['goods-task-exec'], STORED, async () =>
      assert.equal(await page.value('goods-task-finished-pages'), '0'),
    )
    await page.waitValue('goods-task-finished-pages', '2')
    await page.wait('goods-task-badge', { text: '执行成功' })
    await page.wait('goods-task-exec', { text: '重新执行任务' })
    assert.equal((await call('ExecSearchTaskQueueDatas')).data, null)
    const goodsButtons = ['编辑', '删除', '重新执行任务', '退出']
    faults.push(
      ...(await dialogFaults(app, page, 'goods-task-dialog', '/goods_task reloaded', goodsButtons, false, SIZES)),
    )
    // The list row under the dialog took the loaded record too.
    await page.click('goods-task-exit')
    await page.dialogGone()
    await page.row(goods.name, (text) => text.includes('执行成功'))
    // It keeps the list's own form of the times (the dialog's record has milliseconds).
    const cells = await app.execute(
      "const tr = [...document.querySelectorAll('tbody tr')].find((t) => t.textContent.includes(arguments[0])); return [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())",
      goods.name,
    )
    assert.deepEqual(cells.filter((text) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/.test(text)), [])
    assert.ok(cells.includes(goods.created_at.slice(0, 19)), JSON.stringify(cells))
    await collector.stop()
    await runningCount(0)

    // A SKU task of three links, its dialog opened before it has run.
    const links = [1, 2, 3].map((n) => `https://item.jd.com/70${n}.html`)
    const sku = await add('sku_task.add', { name: '重载SKU任务', platform: 'jd', item_urls: links })
    await page.openTask('/sku_task', sku)
    await page.wait('item-task-exec', { text: '执行任务' })

    // Behind the dialog the first link is collected; then the collector goes.
    collector = await collectingCollector()
    const item = sku.item_url_maps[0]
    const task = { id: item.id, task_id: sku.id, name: sku.name, open_type: 0, search_url: `${item.url}?_qlfirst_=1` }
    assert.equal((await call('ExecSearchTaskEnqueue', task, 'jd', 3, 0, '')).errcode, 0)
    await collector.line(`done type=3 id=${item.id} `)
    await waitFor(async () => (await get('sku_task.get', sku.id)).item_url_maps[0].state === 1, {
      message: 'the first link done',
    })
    await collector.stop()
    collector = undefined
    await runningCount(0)

    // The press is refused, and the dialog still loads the task: it now offers to continue.
    faults.push(
      ...(await press('item-task', ['item-task-exec'], NOT_CONNECTED, async () => {
        const found = (css) => app.execute('return !!document.querySelector(arguments[0])', css)
        assert.equal(await found('[data-test=item-task-exec].q-btn-dropdown'), false)
        assert.equal(await found('[data-test=item-task-badge]'), false)
      })),
    )
    await waitFor(() => page.settled('[data-test=item-task-exec].q-btn-dropdown'), { message: 'the run menu button' })
    await page.wait('item-task-badge')
    const skuButtons = ['编辑', '删除', '执行任务', '退出']
    faults.push(...(await dialogFaults(app, page, 'item-task-dialog', '/sku_task reloaded', skuButtons, false, SIZES)))
    await page.click('item-task-exec')
    await page.wait('item-task-choice-0', { text: '继续执行任务' })
    await page.wait('item-task-choice-1', { text: '重新执行任务' })
    faults.push(
      ...(await dialogFaults(app, page, 'item-task-dialog', '/sku_task reloaded menu', ['执行任务'], true, SIZES)),
    )
    assert.deepEqual(faults, [])
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})

// The list may be queried again while a task's dialog stands open: the rows move under it. A delete in
// the dialog then takes out that task's own row, wherever it now stands, and leaves the others.
e2eTest('a task deleted from its dialog leaves the list that was queried again behind it', async ({ launch }) => {
  const remote = await startRemote()
  try {
    const { app, page, call } = await signIn(launch, remote)
    const add = async (name, n) => {
      const data = { name, platform: 'jd', item_urls: [`https://item.jd.com/60${n}.html`] }
      const reply = await call('LocalApiAdd', 'sku_task.add', Object.keys(data), data, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const names = async () => (await page.tableRows()).map((row) => row['任务名称'])
    // The list puts the newest task first, to the second: the other two are made in a later second, so
    // that the deleted task stands below them.
    const gone = await add('移行任务甲', 1)
    const second = Math.floor(Date.now() / 1000)
    await waitFor(async () => Math.floor(Date.now() / 1000) > second, { message: 'the next second' })
    await add('移行任务乙', 2)
    await add('移行任务丙', 3)

    // The dialog is opened from the first row of a list of that task alone.
    await page.drawer('/sku_task')
    await page.wait('page-title', { text: 'SKU采集任务' })
    await page.fill('item-filter-name', gone.name)
    await page.click('item-task-query')
    await page.rowButton(gone.name, 'item-row-detail')
    await page.waitValue('item-task-id', gone.id)
    assert.deepEqual(await names(), [gone.name])
    // Behind the dialog the list is queried again without the name: the task now stands last.
    await page.paste('item-filter-name', '')
    await app.execute("document.querySelector('[data-test=item-task-query]').click()")
    const listed = await waitFor(
      async () => {
        const shown = await names()
        return shown.length === 3 && shown
      },
      { message: 'the three tasks listed' },
    )
    assert.equal(listed.indexOf(gone.name), 2, JSON.stringify(listed))

    await page.click('item-task-delete')
    await page.click('confirm-ok')
    await page.dialogGone()
    const left = listed.slice(0, 2)
    await waitFor(async () => (await names()).join() === left.join(), { message: `the rows ${left}` })
    assert.equal((await call('LocalApiGet', 'sku_task.get', gone.id)).data, null)
  } finally {
    await remote.stop()
  }
})
