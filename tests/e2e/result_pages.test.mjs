// The result pages in the real window, with the fake remote service and the fake browser collector:
// each result list shows its own title, filter and rows, and a new route query on a shown result page
// reloads its list.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { collectedGoodsTask, signIn, startCollector, startRemote } from './lib/task_ui.mjs'

// The texts of the list's rows on show.
const rowTexts = (app) =>
  app.execute(
    "return [...document.querySelectorAll('[data-test=query-table] tbody tr')].filter((tr) => tr.querySelectorAll('td').length > 1).map((tr) => tr.textContent)",
  )

e2eTest('each result list shows its own title, filter and rows, and a new query reloads it', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, serverPort, call } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    const first = await collectedGoodsTask(call, collector, '端到端结果甲', { fetch_sku: 1 })
    const second = await collectedGoodsTask(call, collector, '端到端结果乙', { fetch_sku: 1 })

    // All of today's goods rows, of both tasks.
    await page.drawer('/task_result_goods')
    await page.wait('page-title', { text: '商品结果查询' })
    await page.click('result-query')
    await waitFor(async () => (await rowTexts(app)).length === 6, { message: 'the rows of both tasks' })

    // The first task's dialog leads to its rows without SKUs: the list follows the new query.
    // The task's link may lie under the list's sticky columns on a small window: clicked as a script.
    await app.execute(
      "[...document.querySelectorAll('[data-test=result-task-link]')].find((a) => a.textContent.trim() === arguments[0]).click()",
      first.name,
    )
    await page.wait('goods-task-dialog')
    await page.waitValue('goods-task-finished-pages', '1')
    await page.click('goods-task-exec')
    await page.click('goods-task-choice-2')
    await page.notified('将跳转到任务结果页面，手工选择商品采集')
    await page.dialogGone()
    await page.waitValue('result-task-name', first.name)
    await waitFor(async () => {
      const rows = await rowTexts(app)
      return rows.length === 3 && rows.every((text) => text.includes(first.name))
    }, { message: 'the rows of the first task only' })
    assert.equal(await page.value('result-task-id'), first.id)

    // The shop goods results are a list of their own: own title, empty filter, nothing loaded.
    await page.drawer('/shop_task_result_goods')
    await page.wait('page-title', { text: '店铺商品结果查询' })
    await page.wait('result-shop-id')
    assert.equal(await page.value('result-task-name'), '')
    assert.deepEqual(await rowTexts(app), [])
    await page.drawer('/task_result_goods')
    await page.wait('page-title', { text: '商品结果查询' })
    await waitFor(async () => (await page.value('result-shop-id')) === null, { message: 'the goods results page' })
    assert.equal(await page.value('result-task-name'), '')
    assert.deepEqual(await rowTexts(app), [])

    // Likewise the SKU results of goods rows and their shop variant, and the SKU and review results.
    for (const [from, to, title] of [
      ['/task_result_goods_sku', '/shop_task_result_goods_sku', '店铺商品SKU结果查询'],
      ['/sku_task_result', '/comment_task_result', '评价结果查询'],
    ]) {
      await app.execute(`location.hash = '#${from}?autoload=1&clear_date=1&task_name=${encodeURIComponent(second.name)}'`)
      await page.waitValue('result-task-name', second.name)
      await page.drawer(to)
      await page.wait('page-title', { text: title })
      await waitFor(async () => (await page.value('result-task-name')) === '', { message: `an empty filter on ${to}` })
    }
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})

// The task of a goods result row, collected in one page of three rows, and the SKUs of its first row.
async function taskWithSkus(call, collector, type, name) {
  const search_url =
    type === 1 ? `https://shop${name.length}.taobao.com/search.htm?keyword=tea` : 'https://s.taobao.com/search?q=tea'
  const data = { type, name, platform: 'taobao', search_url, max_page: 1, fetch_sku: 1 }
  const added = await call('LocalApiAdd', 'goods_task.add', Object.keys(data), data, true)
  assert.equal(added.errcode, 0, JSON.stringify(added))
  const task = added.data
  assert.deepEqual(await call('ExecSearchTaskEnqueue', task, 'taobao', type, 1, search_url), { errcode: 0, data: 'queued' })
  await collector.line(`done type=${type} id=${task.id} result=finished`)
  const rows = (
    await call('LocalApiCommonQueryList', 'task_result_goods.list', { reset: true, filter: { task_id: task.id } })
  ).data
  assert.equal(rows.length, 3)
  const [row] = rows
  const sku = { id: row.id, task_id: task.id, name: row.title, item_id: row.item_id, search_url: row.auction_url, open_type: 0 }
  assert.deepEqual(await call('ExecSearchTaskEnqueue', sku, 'taobao', 2, 0, ''), { errcode: 0, data: 'queued' })
  await collector.line(`done type=2 id=${row.id} `)
  return { task, withSkus: row.id }
}

e2eTest('"执行采集SKU" shows the task\'s rows without SKUs each time it is pressed, also on an emptied filter', async ({
  launch,
}) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, serverPort, call } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    await page.recordNotices()
    // [the goods result route, the task type]: both lists lead back to themselves from the dialog.
    for (const [route, type] of [
      ['/task_result_goods', 0],
      ['/shop_task_result_goods', 1],
    ]) {
      const first = await taskWithSkus(call, collector, type, `再采集甲${type}`)
      const second = await taskWithSkus(call, collector, type, `再采集乙${type}`)
      const name = first.task.name
      const rowsShown = (check, message) =>
        waitFor(async () => {
          const rows = await rowTexts(app)
          return check(rows) && rows
        }, { message: `${message} on ${route}` })
      const collectSkus = async (times) => {
        await app.execute(
          "[...document.querySelectorAll('[data-test=result-task-link]')].find((a) => a.textContent.trim() === arguments[0]).click()",
          name,
        )
        await page.wait('goods-task-dialog')
        await page.waitValue('goods-task-finished-pages', '1')
        await page.click('goods-task-exec')
        await page.click('goods-task-choice-2')
        await page.noticeShown('将跳转到任务结果页面，手工选择商品采集', times)
        await page.dialogGone()
        // The task's rows that have no SKUs yet, and nothing else.
        await page.waitValue('result-task-name', name)
        await page.waitValue('result-task-id', first.task.id)
        await rowsShown(
          (rows) => rows.length === 2 && rows.every((t) => t.includes(name) && !t.includes('查看SKU')),
          `the rows of ${name} without SKUs (press ${times})`,
        )
        assert.equal(
          await app.execute(
            "return document.querySelector('[data-test=result-sku-states]').closest('.q-field').querySelector('.q-field__native').textContent.trim()",
          ),
          '未采集',
        )
      }
      const pressed = await page.noticeCount('将跳转到任务结果页面，手工选择商品采集')

      // Every task's rows of today.
      await page.drawer(route)
      await page.wait('result-query')
      await page.click('result-query')
      await rowsShown((rows) => rows.length === 6, 'the rows of both tasks')
      await collectSkus(pressed + 1)

      // The task emptied from the filter by hand: both tasks' rows without SKUs; then the same task once
      // more, whose route is the one on show.
      await page.fill('result-task-name', '')
      await page.fill('result-task-id', '')
      await page.click('result-query')
      await rowsShown(
        (rows) => rows.length === 4 && rows.some((t) => t.includes(second.task.name)),
        'the rows of both tasks without SKUs',
      )
      await collectSkus(pressed + 2)
    }
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
