// Re-runs of tasks in the real window, with the fake remote service and the fake browser collector: a
// re-run that cannot be queued keeps the task's results and its run state; one that is queued replaces
// them with the new run's.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { collectedGoodsTask, signIn, startCollector, startRemote } from './lib/task_ui.mjs'

const NOT_CONNECTED = '浏览器插件服务还未启动或未连接'
const QUEUED = '成功加入执行队列，等待执行结果'

// The ids of a list's rows for one task, through the bridge.
async function resultIds(call, api, taskId) {
  const list = await call('LocalApiCommonQueryList', api, { reset: true, limit: 50, filter: { task_id: taskId } })
  assert.equal(list.errcode, 0, JSON.stringify(list))
  return (list.data ?? []).map((row) => row.id).sort()
}

e2eTest('a re-run that cannot be queued keeps the results and the run state', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { page, serverPort, call } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    const goods = await collectedGoodsTask(call, collector, '端到端重跑商品任务')
    const goodsRows = await waitFor(async () => {
      const ids = await resultIds(call, 'task_result_goods.list', goods.id)
      return ids.length === 3 && ids
    }, { message: 'the goods rows' })

    const links = ['https://item.jd.com/300.html', 'https://item.jd.com/400.html']
    const sku = await call('LocalApiAdd', 'sku_task.add', ['name', 'platform', 'item_urls'], {
      name: '端到端重跑SKU任务',
      platform: 'jd',
      item_urls: links,
    }, true)
    assert.equal(sku.errcode, 0, JSON.stringify(sku))
    for (const item of sku.data.item_url_maps) {
      const task = { id: item.id, task_id: sku.data.id, name: sku.data.name, open_type: 0, search_url: `${item.url}?_qlfirst_=1` }
      assert.equal((await call('ExecSearchTaskEnqueue', task, 'jd', 3, 0, '')).errcode, 0)
    }
    await collector.count('done type=3 ', 2)
    const skuRows = await waitFor(async () => {
      const ids = await resultIds(call, 'sku_task_result.list', sku.data.id)
      return ids.length === 4 && ids
    }, { message: 'the SKU rows' })

    // The collector goes: a re-run is refused and deletes nothing.
    await collector.stop()
    collector = undefined
    await page.recordNotices()

    await page.drawer('/goods_task')
    await page.wait('page-title', { text: '商品采集任务' })
    await page.click('goods-task-query')
    await page.row(goods.name, (text) => text.includes('执行成功'))
    await page.rowButton(goods.name, 'goods-row-detail')
    await page.wait('goods-task-exec', { text: '重新执行任务' })
    await page.click('goods-task-exec')
    await page.wait('confirm-dialog', { text: /重新执行任务会清掉之前的结果，确认执行？/ })
    await page.click('confirm-ok')
    await page.noticeShown(NOT_CONNECTED, 1)
    assert.deepEqual(await resultIds(call, 'task_result_goods.list', goods.id), goodsRows)
    await page.click('goods-task-exit')
    await page.dialogGone()
    await page.click('goods-task-query')
    await page.row(goods.name, (text) => text.includes('执行成功'))
    await page.rowButton(goods.name, 'goods-row-detail')
    await page.wait('goods-task-badge', { text: '执行成功' })
    await page.waitValue('goods-task-finished-pages', '1')
    await page.click('goods-task-exit')
    await page.dialogGone()

    await page.drawer('/sku_task')
    await page.wait('page-title', { text: 'SKU采集任务' })
    await page.click('item-task-query')
    await page.rowButton(sku.data.name, 'item-row-detail')
    await page.wait('item-task-exec', { text: '重新执行任务' })
    await page.click('item-task-exec')
    await page.click('confirm-ok')
    await page.noticeShown(NOT_CONNECTED, 2)
    assert.deepEqual(await resultIds(call, 'sku_task_result.list', sku.data.id), skuRows)
    assert.equal(await page.noticeCount(QUEUED), 0)

    // With a collector the re-run replaces the rows: the old ones go, the new run's stay.
    collector = await startCollector(serverPort)
    await page.click('item-task-exec')
    await page.click('confirm-ok')
    await page.noticeShown(QUEUED, 1)
    await collector.count('done type=3 ', 2)
    const rerun = await waitFor(async () => {
      const ids = await resultIds(call, 'sku_task_result.list', sku.data.id)
      return ids.length === 4 && ids
    }, { message: 'the new run\'s SKU rows' })
    assert.equal(rerun.filter((id) => skuRows.includes(id)).length, 0)
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
