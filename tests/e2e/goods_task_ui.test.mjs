// A goods search task driven through its page and dialog in the real window, with the fake remote
// service and the fake browser collector: created with a built search link, refused while no collector
// is connected, started and collected page by page, continued after its last page was raised, re-run,
// and sent to its goods results to collect SKUs.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'

const NAME = '端到端茶杯任务'
const ROWS_PER_PAGE = 3

e2eTest('a goods task is created, started, collected page by page, continued and re-run', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { page, serverPort, call } = await signIn(launch, remote)
    // The task's goods rows as the results list gives them: [page of each row].
    const resultPages = async (taskId) => {
      const list = await call('LocalApiCommonQueryList', 'task_result_goods.list', {
        reset: true,
        limit: 20,
        filter: { task_id: taskId },
      })
      assert.equal(list.errcode, 0, JSON.stringify(list))
      return list.data.map((r) => r.page).sort()
    }

    await page.drawer('/goods_task')
    await page.wait('page-title', { text: '商品采集任务' })
    await page.wait('goods-task-page')

    // A new task: the empty search link is built on request, then the task is saved.
    await page.click('goods-task-add')
    await page.wait('goods-task-dialog')
    await page.fill('goods-task-name', NAME)
    await page.select('goods-task-platform', '淘宝')
    await page.fill('goods-task-keywords', '茶杯&茶壶')
    await page.select('goods-task-sort-rule', '销量排序')
    await page.fill('goods-task-max-page', '0')
    await page.click('goods-task-save')
    await page.wait('confirm-dialog', { text: /搜索链接为空，是否自动生成搜索链接？/ })
    await page.click('confirm-ok')
    await page.waitValue(
      'goods-task-search-url',
      'https://s.taobao.com/search?q=茶杯%26茶壶&sort=_sale&start_price=&end_price=&filters=&services=',
    )
    await page.click('goods-task-save')
    await page.notified('最大页码不能小于0')
    await page.fill('goods-task-max-page', '2')
    await page.click('goods-task-save')
    const taskId = await page.waitValue('goods-task-id', /^[0-9a-f]{32}$/)
    await page.wait('goods-task-exec', { text: '执行任务' })

    // No collector yet: the program's text, nothing queued.
    await page.click('goods-task-exec')
    await page.notified('浏览器插件服务还未启动或未连接')
    assert.equal((await call('ExecTaskQueueSum')).data, null)

    collector = await startCollector(serverPort)
    await page.click('goods-task-exec')
    await page.notified('成功加入执行队列，等待执行结果')
    await collector.line(`done type=0 id=${taskId} result=finished`)
    assert.ok(collector.lines.some((l) => l.startsWith(`recv request type=0 id=${taskId} page=1`)), collector.output())
    assert.deepEqual(await resultPages(taskId), [1, 1, 1, 2, 2, 2])

    // The list shows it done; its dialog offers only the re-run.
    await page.click('goods-task-exit')
    await page.dialogGone()
    await page.click('goods-task-query')
    await page.row(NAME, (text) => text.includes('执行成功'))
    await page.rowButton(NAME, 'goods-row-detail')
    await page.waitValue('goods-task-finished-pages', '2')
    await page.wait('goods-task-badge', { text: '执行成功' })
    await page.wait('goods-task-exec', { text: '重新执行任务' })

    // One more page: "继续执行任务" queues page 3 with the page suffix.
    await page.click('goods-task-edit')
    await page.fill('goods-task-max-page', '3')
    await page.click('goods-task-save')
    await page.wait('goods-task-edit')
    await page.click('goods-task-exec')
    await page.wait('goods-task-choice-1', { text: '重新执行任务' })
    await page.click('goods-task-choice-0')
    await page.notified('成功加入执行队列，等待执行结果')
    await collector.count(`done type=0 id=${taskId} `, 2)
    assert.ok(collector.lines.some((l) => l.startsWith(`recv request type=0 id=${taskId} page=3`)), collector.output())
    assert.deepEqual(await resultPages(taskId), [1, 1, 1, 2, 2, 2, 3, 3, 3])
    const queued = await call('ExecSearchTaskQueueDatas')
    assert.equal(queued.data, null)

    // The re-run clears the results and starts again from the task's own link.
    await page.click('goods-task-exit')
    await page.dialogGone()
    await page.rowButton(NAME, 'goods-row-detail')
    await page.waitValue('goods-task-finished-pages', '3')
    await page.wait('goods-task-exec', { text: '重新执行任务' })
    await page.click('goods-task-exec')
    await page.wait('confirm-dialog', { text: /重新执行任务会清掉之前的结果，确认执行？/ })
    await page.click('confirm-ok')
    await page.notified('成功加入执行队列，等待执行结果')
    await collector.count(`done type=0 id=${taskId} `, 3)
    assert.ok(collector.lines.some((l) => l.startsWith(`recv request type=0 id=${taskId} page=0`)), collector.output())
    await waitFor(async () => (await resultPages(taskId)).length === 3 * ROWS_PER_PAGE, { message: 'the new rows' })

    // With SKUs wanted, "执行采集SKU" leads to this task's goods results.
    await page.click('goods-task-edit')
    await page.click('goods-task-fetch-sku')
    await page.click('goods-task-save')
    await page.wait('goods-task-fetch-sku-state', { text: '还未采集' })
    await page.click('goods-task-exec')
    await page.click('goods-task-choice-2')
    await page.notified('将跳转到任务结果页面，手工选择商品采集')
    const hash = await waitFor(async () => {
      const h = await page.hash()
      return h.startsWith('#/task_result_goods?') && h
    }, { message: 'the goods results page' })
    const query = new URLSearchParams(hash.slice(hash.indexOf('?') + 1))
    assert.equal(query.get('task_id'), taskId)
    assert.equal(query.get('task_name'), NAME)
    assert.equal(query.get('autoload'), '1')
    assert.equal(query.get('sku_state_indexs'), '0')
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
