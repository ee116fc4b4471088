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
