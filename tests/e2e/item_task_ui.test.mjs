// SKU and review tasks driven through their pages and dialogs in the real window, with the fake remote
// service and the fake browser collector: made from pasted links, executed one page request per link,
// guarded against edits that would lose results, and stopped by a full queue.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'

const LINKS = ['https://item.jd.com/100.html', 'https://item.jd.com/200.html?x=1']
// As pasted: with blanks around the links and a line of spaces between them.
const PASTED = `  ${LINKS[0]}\n   \n${LINKS[1]}  `

e2eTest('SKU and review tasks run link by link; a full queue stops the links', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { page, serverPort, call } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    const results = async (api, taskId) => {
      const list = await call('LocalApiCommonQueryList', api, { reset: true, limit: 20, filter: { task_id: taskId } })
      assert.equal(list.errcode, 0, JSON.stringify(list))
      return list.data
    }
    const newTask = async (name) => {
      await page.click('item-task-add')
      await page.wait('item-task-dialog')
      await page.fill('item-task-name', name)
      await page.select('item-task-platform', '京东')
      await page.paste('item-task-links', PASTED)
      await page.click('item-task-save')
      const id = await page.waitValue('item-task-id', /^[0-9a-f]{32}$/)
      await page.waitValue('item-task-links', LINKS.join('\n'))
      return id
    }

    // A SKU task: one page request per link, with the first-page marker.
    await page.drawer('/sku_task')
    await page.wait('page-title', { text: 'SKU采集任务' })
    const skuTask = await newTask('端到端SKU任务')
    await page.click('item-task-exec')
    await page.notified('成功加入执行队列，等待执行结果')
    await collector.count('done type=3 ', 2)
    const skuRows = await waitFor(async () => {
      const rows = await results('sku_task_result.list', skuTask)
      return rows.length === 4 && rows
    }, { message: 'the SKU rows of both links' })
    assert.deepEqual([...new Set(skuRows.map((r) => r.auction_url))].sort(), [
      `${LINKS[0]}?_qlfirst_=1`,
      `${LINKS[1]}&_qlfirst_=1`,
    ])

    // Once run, it can be re-run but not edited.
    await page.click('item-task-exit')
    await page.dialogGone()
    await page.click('item-task-query')
    await page.row('端到端SKU任务', (text) => text.includes('执行成功'))
    await page.rowButton('端到端SKU任务', 'item-row-detail')
    await page.wait('item-task-exec', { text: '重新执行任务' })
    await page.click('item-task-edit')
    await page.notified('执行过的任务不能再次修改')
    assert.equal(await page.value('item-task-save'), null)
    await page.click('item-task-exit')
    await page.dialogGone()

    // A review task on JD: the comment marker and "#comment".
    await page.drawer('/comment_task')
    await page.wait('page-title', { text: '评价采集任务' })
    const commentTask = await newTask('端到端评价任务')
    await page.click('item-task-exec')
    await page.notified('成功加入执行队列，等待执行结果')
    await collector.count('done type=4 ', 2)
    const commentRows = await waitFor(async () => {
      const rows = await results('comment_task_result.list', commentTask)
      return rows.length === 6 && rows
    }, { message: 'the reviews of both links' })
    assert.deepEqual([...new Set(commentRows.map((r) => r.auction_url))].sort(), [
      `${LINKS[0]}?_qltype_=comment#comment`,
      `${LINKS[1]}&_qltype_=comment#comment`,
    ])

    // Saving it again would delete the reviews: asked first, and nothing is lost on "取消".
    await page.click('item-task-exit')
    await page.dialogGone()
    await page.click('item-task-query')
    await page.rowButton('端到端评价任务', 'item-row-detail')
    await page.wait('item-task-exec', { text: '重新执行任务' })
    await page.click('item-task-edit')
    await page.click('item-task-save')
    await page.wait('confirm-dialog', { text: /已采集的评价数据将被全部删除/ })
    await page.click('confirm-cancel')
    assert.equal((await results('comment_task_result.list', commentTask)).length, 6)
    await page.click('item-task-cancel')
    await page.wait('item-task-edit')
    await page.click('item-task-exit')
    await page.dialogGone()

    // 105 links do not fit into the queue of 100: the links before the refusal stay queued.
    const many = Array.from({ length: 105 }, (_, i) => `https://item.jd.com/${1000 + i}.html`)
    const added = await call(
      'LocalApiAdd',
      'sku_task.add',
      ['name', 'platform', 'item_urls', 'remark', 'open_type'],
      { name: '端到端排队任务', platform: 'jd', item_urls: many, remark: '', open_type: 0 },
      true,
    )
    assert.equal(added.errcode, 0, JSON.stringify(added))
    await page.drawer('/sku_task')
    await page.wait('page-title', { text: 'SKU采集任务' })
    await page.click('item-task-query')
    await page.rowButton('端到端排队任务', 'item-row-detail')
    await page.waitValue('item-task-id', added.data.id)
    await page.click('item-task-exec')
    await page.notified('队列中的任务过多，过会儿重试')
    assert.ok(!(await page.notifications()).includes('成功加入执行队列，等待执行结果'))
    // The collector takes one request every few seconds meanwhile.
    const listed = (await call('ExecSearchTaskQueueDatas')).data ?? []
    assert.ok(listed.length >= 90 && listed.length <= 100, `queued: ${listed.length}`)
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
