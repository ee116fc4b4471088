// The goods results page in the real window with the fake remote service and the fake collector: "结果"
// on a goods task opens its rows, SKUs are collected for chosen rows, "查看SKU" opens the SKU rows of one
// goods row, and "删除SKU" / "批量删除SKU" take them away again.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { waitFor } from './lib/webdriver.mjs'

const NAME = '结果页任务'
const SKUS_PER_ROW = 2

e2eTest('goods results: the rows of a task, SKU collection for chosen rows, the SKU rows, and their deletion', async ({
  launch,
}) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    const decodedHash = async () => decodeURIComponent(await page.hash())
    const ops = (id) => `td[data-row-id="${id}"]`
    const opsLabels = (id) =>
      app.execute(
        'return [...(document.querySelector(arguments[0])?.querySelectorAll("button") ?? [])].map((b) => b.textContent.trim())',
        ops(id),
      )
    const waitOps = (id, labels) =>
      waitFor(async () => JSON.stringify(await opsLabels(id)) === JSON.stringify(labels), {
        message: `the row ${id} offering ${labels}`,
      })
    const skuRows = async (trgId) =>
      (await call('LocalApiCommonQueryList', 'task_result_goods_sku.list', { reset: true, filter: { trg_id: trgId } }))
        .data
    const confirmDelete = async () => {
      await page.wait('confirm-dialog', { text: /删除确认/ })
      await page.wait('confirm-dialog', { text: /确认要删除SKU结果数据吗？/ })
      await page.click('confirm-ok')
      await page.dialogGone()
    }

    // A goods task, collected: three goods rows.
    const added = await call('LocalApiAdd', 'goods_task.add', [], {
      type: 0,
      name: NAME,
      platform: 'taobao',
      keywords: '茶',
      max_page: 1,
      search_url: 'https://s.taobao.com/search?q=tea',
    }, true)
    assert.equal(added.errcode, 0, JSON.stringify(added))
    const task = added.data
    assert.deepEqual(await call('ExecSearchTaskEnqueue', task, 'taobao', 0, 1, task.search_url), { errcode: 0, data: 'queued' })
    await collector.line(`done type=0 id=${task.id} result=finished`)
    const goods = (
      await call('LocalApiCommonQueryList', 'task_result_goods.list', { reset: true, filter: { task_id: task.id } })
    ).data
    assert.equal(goods.length, 3)
    const [a, b, c] = goods

    // "结果" on the task page opens the task's rows, loaded, with its name and id and no date range.
    await page.drawer('/goods_task')
    await page.wait('goods-task-page')
    await page.click('goods-task-query')
    await page.row(NAME)
    await page.rowButton(NAME, 'goods-row-result')
    await waitFor(async () => (await page.hash()).startsWith('#/task_result_goods?'), { message: 'the results page' })
    await page.wait('page-title', { text: '商品结果查询' })
    await page.wait('query-table-total', { text: '共3条数据' })
    assert.equal(await page.value('result-task-name'), NAME)
    assert.equal(await page.value('result-task-id'), task.id)
    assert.equal(await page.value('result-dates'), '')
    for (const row of goods) await waitOps(row.id, ['采集SKU'])
    assert.equal(
      await app.execute('return document.querySelector(`[data-test=result-task-link]`)?.getAttribute("title")'),
      '点击显示任务详情',
    )

    // Two rows chosen: one page request each; the collector delivers their SKU rows.
    await page.clickCss(`tr:has(${ops(a.id)}) .q-checkbox`)
    await page.clickCss(`tr:has(${ops(b.id)}) .q-checkbox`)
    await page.click('batch-collect-sku')
    await page.notified('成功加入执行队列，等待执行结果')
    const done = await collector.count('done type=2 ', 2)
    assert.deepEqual(done.sort(), [`done type=2 id=${a.id} result=notified`, `done type=2 id=${b.id} result=notified`].sort())
    await waitFor(async () => (await skuRows(b.id)).length === SKUS_PER_ROW, { message: 'the SKU rows stored' })
    await page.click('result-query')
    await waitOps(a.id, ['查看SKU', '删除SKU'])
    await waitOps(b.id, ['查看SKU', '删除SKU'])
    await waitOps(c.id, ['采集SKU'])

    // "查看SKU" opens the SKU rows of that one goods row.
    await page.clickCss(`${ops(a.id)} [data-test=row-view-sku]`)
    const hash = await waitFor(async () => {
      const h = await decodedHash()
      return h.startsWith('#/task_result_goods_sku?') && h
    }, { message: 'the goods-SKU results page' })
    const query = new URLSearchParams(hash.slice(hash.indexOf('?') + 1))
    assert.equal(query.get('trg_id'), a.id)
    assert.equal(query.get('item_id'), a.item_id)
    await page.wait('page-title', { text: '商品SKU结果查询' })
    await page.wait('query-table-total', { text: `共${SKUS_PER_ROW}条数据` })
    assert.equal(await page.value('result-trg-id'), a.id)
    const shownSkus = await app.execute(
      "return [...document.querySelectorAll('[data-test=query-table] tbody tr')].map((tr) => tr.textContent)",
    )
    assert.equal(shownSkus.length, SKUS_PER_ROW)
    for (let j = 1; j <= SKUS_PER_ROW; j++) assert.ok(shownSkus.some((t) => t.includes(`${a.item_id}-${j}`)), shownSkus)

    // Back to the task's rows: "删除SKU" on one row, after the confirmation.
    await page.drawer('/goods_task')
    await page.click('goods-task-query')
    await page.rowButton(NAME, 'goods-row-result')
    await waitOps(a.id, ['查看SKU', '删除SKU'])
    await page.clickCss(`${ops(a.id)} [data-test=row-delete-sku]`)
    await confirmDelete()
    await waitOps(a.id, ['采集SKU'])
    assert.ok(
      (await app.execute('return document.querySelector(arguments[0]).closest("tr").textContent', ops(a.id))).includes(
        '未采集',
      ),
    )
    assert.deepEqual(await skuRows(a.id), [])
    assert.equal((await skuRows(b.id)).length, SKUS_PER_ROW)

    // "批量删除SKU" on the other collected row, chosen together with one that has none.
    await page.clickCss(`tr:has(${ops(b.id)}) .q-checkbox`)
    await page.clickCss(`tr:has(${ops(c.id)}) .q-checkbox`)
    await page.click('batch-delete-sku')
    await confirmDelete()
    await waitOps(b.id, ['采集SKU'])
    assert.deepEqual(await skuRows(b.id), [])
    const states = await call('LocalApiPatchGet', 'task_result_goods.sku_state.patch_get', [a.id, b.id, c.id])
    assert.deepEqual(states.data, { [a.id]: false, [b.id]: false, [c.id]: false })
    await page.click('result-query')
    await page.wait('query-table-total', { text: '共3条数据' })
    for (const row of goods) await waitOps(row.id, ['采集SKU'])

    // "采集SKU" on one row queues it with the first-visit marker on its link.
    await page.clickCss(`${ops(c.id)} [data-test=row-collect-sku]`)
    await page.notified('成功加入执行队列，等待执行结果')
    await collector.line(`done type=2 id=${c.id} result=notified`)
    await waitFor(async () => (await skuRows(c.id)).length === SKUS_PER_ROW, { message: 'the row SKUs stored' })
    assert.ok((await skuRows(c.id)).every((r) => r.auction_url.endsWith('&_qlfirst_=1')))
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
