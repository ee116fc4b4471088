// A SKU task re-run in the real window, with the fake remote service and fake browser collectors: its
// links keep their rows while the re-run waits in the queue, each link's rows are replaced only by the
// first batch the re-run brings for it, and a link whose re-run request left the queue keeps its rows:
// a later plain request for it collects nothing again.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'

const QUEUED = '成功加入执行队列，等待执行结果'
const LINKS = ['https://item.jd.com/500.html', 'https://item.jd.com/600.html']
// The link the collector opens for each, and which its rows carry.
const SENT = LINKS.map((link) => `${link}?_qlfirst_=1`)

e2eTest('a SKU re-run keeps the rows until its first batch for each link replaces them', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { page, serverPort, call } = await signIn(launch, remote)
    // The task's row ids by the link they were collected from, each list sorted.
    const rowsByLink = async (taskId) => {
      const list = await call('LocalApiCommonQueryList', 'sku_task_result.list', {
        reset: true,
        limit: 50,
        filter: { task_id: taskId },
      })
      assert.equal(list.errcode, 0, JSON.stringify(list))
      const byLink = Object.fromEntries(SENT.map((link) => [link, []]))
      for (const row of list.data ?? []) (byLink[row.auction_url] ??= []).push(row.id)
      for (const ids of Object.values(byLink)) ids.sort()
      return byLink
    }
    const sku = await call(
      'LocalApiAdd',
      'sku_task.add',
      ['name', 'platform', 'item_urls'],
      { name: '端到端SKU重跑任务', platform: 'jd', item_urls: LINKS },
      true,
    )
    assert.equal(sku.errcode, 0, JSON.stringify(sku))
    const items = sku.data.item_url_maps
    const plainRequest = (item, link) =>
      call(
        'ExecSearchTaskEnqueue',
        { id: item.id, task_id: sku.data.id, name: sku.data.name, open_type: 0, search_url: link },
        'jd',
        3,
        0,
        '',
      )

    // A first run: two rows per link. The collector reports nine tasks running, so that each dispatch
    // pass sends it one request and none sends more once the next collector has come.
    collector = await startCollector(serverPort, ['--busy', '9'])
    await waitFor(async () => (await call('ExecTaskQueueSum')).pageCount === 9, { message: 'the busy collector' })
    await page.openTask('/sku_task', sku.data)
    await page.click('item-task-exec')
    await page.notified(QUEUED)
    await collector.count('done type=3 ', 2)
    const first = await waitFor(
      async () => {
        const rows = await rowsByLink(sku.data.id)
        return SENT.every((link) => rows[link].length === 2) && rows
      },
      { message: 'the first run\'s rows' },
    )
    await page.click('item-task-exit')
    await page.dialogGone()
    await collector.stop()

    // A collector that reports itself full takes no request: the re-run waits in the queue, and the rows
    // stay as they were.
    collector = await startCollector(serverPort, ['--busy', '10'])
    await waitFor(async () => (await call('ExecTaskQueueSum')).pageCount === 10, { message: 'the full collector' })
    await page.click('item-task-query')
    await page.rowButton(sku.data.name, 'item-row-detail')
    await page.wait('item-task-exec', { text: '重新执行任务' })
    await page.click('item-task-exec')
    await page.wait('confirm-dialog', { text: /重新执行任务会清掉之前的结果，确认执行？/ })
    await page.click('confirm-ok')
    await page.notified(QUEUED)
    const queued = await call('ExecSearchTaskQueueDatas')
    assert.deepEqual((queued.data ?? []).map((entry) => entry.page_url), SENT)
    assert.deepEqual(await rowsByLink(sku.data.id), first)
    // And the task's results page shows them.
    await page.click('item-task-exit')
    await page.dialogGone()
    await page.click('item-task-query')
    await page.rowButton(sku.data.name, 'item-row-result')
    await page.wait('page-title', { text: 'SKU结果查询' })
    await page.wait('query-table-total', { text: '共4条数据' })

    // The second link's re-run request leaves the queue; the first link's goes to a collector with room.
    assert.equal((await call('ExecSearchTaskQueueRemove', 1)).errcode, 0)
    await collector.stop()
    collector = await startCollector(serverPort)
    await collector.line('done type=3 ')
    const rerun = await rowsByLink(sku.data.id)
    assert.equal(rerun[SENT[0]].length, 2, JSON.stringify(rerun))
    assert.equal(rerun[SENT[0]].filter((id) => first[SENT[0]].includes(id)).length, 0)
    assert.deepEqual(rerun[SENT[1]], first[SENT[1]])

    // A plain request for the second link afterwards (a start from a dialog loaded earlier) queues
    // nothing and says why: the link's rows are stored.
    assert.deepEqual(await plainRequest(items[1], SENT[1]), { errcode: 0, data: 'stored' })
    assert.equal((await call('ExecSearchTaskQueueDatas')).data, null)
    assert.deepEqual(await rowsByLink(sku.data.id), rerun)
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
