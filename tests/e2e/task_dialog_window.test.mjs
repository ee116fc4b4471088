// The task dialogs in the real window, from the smallest window the program allows up: in every state
// (new, saved with a run state, edited) each button of the dialog lies inside the dialog and the window,
// the dialog itself fits the window (its fields scroll, its buttons stay), nothing in it scrolls
// sideways, and the run menu's entries are in view.
import assert from 'node:assert/strict'

import { dialogFaults } from './lib/dialog_layout.mjs'
import { e2eTest } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { waitFor } from './lib/webdriver.mjs'

// Enough links that the links field is taller than a small window.
const LINKS = Array.from({ length: 16 }, (_, i) => `https://item.taobao.com/item.htm?id=${8100 + i}&spm=a21n57.1.0.0`)

e2eTest('every button of every task dialog stays in the dialog and the window, nothing scrolls sideways', async ({
  launch,
}) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    const add = async (api, data) => {
      const reply = await call('LocalApiAdd', api, Object.keys(data), data, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const enqueue = async (...args) => assert.deepEqual(await call('ExecSearchTaskEnqueue', ...args), { errcode: 0, data: 'queued' })

    // Goods and shop searches that have run: a badge, and a run menu (re-run, collect SKUs).
    const searches = [
      { type: 0, name: '窗口商品', search_url: 'https://s.taobao.com/search?q=tea', fetch_sku: 1 },
      {
        type: 1,
        name: '窗口店铺',
        shop_id: 'teashop',
        search_url: 'https://teashop.taobao.com/search.htm?keyword=tea',
        fetch_sku: 1,
      },
    ]
    for (const search of searches) {
      const task = await add('goods_task.add', { platform: 'taobao', max_page: 1, ...search })
      await enqueue(task, 'taobao', search.type, 1, task.search_url)
      await collector.line(`done type=${search.type} id=${task.id} result=finished pages=1`)
    }
    // SKU and review tasks of many links, the first of each collected: a badge, and a run menu
    // (continue, re-run).
    for (const [api, type, name] of [
      ['sku_task', 3, '窗口SKU'],
      ['comment_task', 4, '窗口评价'],
    ]) {
      const task = await add(`${api}.add`, { name, platform: 'taobao', item_urls: LINKS })
      const item = task.item_url_maps[0]
      await enqueue({ id: item.id, task_id: task.id, name, open_type: 0, search_url: item.url }, 'taobao', type, 0, '')
      await collector.line(`done type=${type} id=${item.id} `)
    }

    const faults = []
    const check = (...args) => dialogFaults(app, page, ...args)
    // [route, page prefix, dialog prefix, task name, whether a task that has run may be edited]
    const dialogs = [
      ['/goods_task', 'goods', 'goods-task', '窗口商品', true],
      ['/shop_task', 'goods', 'goods-task', '窗口店铺', true],
      ['/sku_task', 'item', 'item-task', '窗口SKU', false],
      ['/comment_task', 'item', 'item-task', '窗口评价', true],
    ]
    for (const [route, list, prefix, name, editable] of dialogs) {
      const card = `${prefix}-dialog`
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.drawer(route)
      await waitFor(async () => (await page.hash()) === `#${route}`, { message: `the route ${route}` })

      // A new task, its links field filled where it has one.
      await page.click(`${list}-task-add`)
      await page.wait(card)
      if (prefix === 'item-task') await page.paste('item-task-links', LINKS.join('\n'))
      faults.push(...(await check(card, `${route} new`, ['取消', '保存'])))
      await page.click(`${prefix}-cancel`)
      await page.dialogGone()

      // The task that has run: badge, run menu, then edited.
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.click(`${list}-task-query`)
      await page.row(name)
      await page.rowButton(name, `${list}-row-detail`)
      await page.wait(`${prefix}-badge`)
      await page.wait(`${prefix}-exec`, { text: /执行任务/ })
      faults.push(...(await check(card, `${route} saved`, ['编辑', '删除', '执行任务', '退出'])))
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.click(`${prefix}-exec`)
      await waitFor(() => page.settled('.q-menu .q-item'), { message: 'the run menu' })
      faults.push(...(await check(card, `${route} menu`, ['执行任务'], true)))
      await page.clickCss(`[data-test=${prefix}-title]`)
      await waitFor(async () => (await app.findAll('.q-menu')).length === 0, { message: 'the run menu to close' })
      if (prefix === 'goods-task') {
        // The search link's help over the task dialog.
        await page.click('goods-task-search-url-help')
        await page.wait('message-dialog')
        faults.push(...(await check('message-dialog', `${route} help`, ['确定'])))
        await page.click('message-ok')
        const helpGone = async () => (await app.findAll('[data-test=message-dialog]')).length === 0
        await waitFor(helpGone, { message: 'the help to close' })
      }
      if (editable) {
        await page.click(`${prefix}-edit`)
        await page.wait(`${prefix}-save`)
        faults.push(...(await check(card, `${route} editing`, ['取消', '保存'])))
        await page.click(`${prefix}-cancel`)
        await page.wait(`${prefix}-exit`)
      }
      await page.click(`${prefix}-exit`)
      await page.dialogGone()
    }
    assert.deepEqual(faults, [])
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
