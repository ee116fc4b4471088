// Task dialogs loaded before the collector stored what they show as still to do: "执行任务" and
// "继续执行任务" pressed in them queue nothing for a link whose rows are stored, so no link is collected
// twice, say so, and the dialog then shows the task as it is. Links still with a collector whose pages
// hang are not sent again either, until that collector is restarted.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'

const QUEUED = '成功加入执行队列，等待执行结果'
const STORED = '已经采集过，没有重复加入执行队列'
const ON_ITS_WAY = '已在执行队列中或正在采集，没有重复加入执行队列'

e2eTest('a press in a dialog loaded earlier never collects a stored link again', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { page, call, serverPort } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    // The number of result rows of each of the task's links, in link order.
    const rowsPerLink = async (api, task) => {
      const list = await call('LocalApiCommonQueryList', api, { reset: true, limit: 50, filter: { task_id: task.id } })
      assert.equal(list.errcode, 0, JSON.stringify(list))
      return task.item_url_maps.map((item) => (list.data ?? []).filter((row) => row.auction_url.startsWith(item.url)).length)
    }
    // What "执行任务" queues for a link, sent behind the dialog's back: the program's answer.
    const request = async (task, type, item) => {
      const link = `${item.url}?${type === 3 ? '_qlfirst_=1' : '_qltype_=comment'}`
      const value = { id: item.id, task_id: task.id, name: task.name, open_type: 0, search_url: link }
      if (type === 4) value.qltype = 'comment'
      const reply = await call('ExecSearchTaskEnqueue', value, 'jd', type, 0, '')
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const collect = async (task, type, item) => {
      assert.equal(await request(task, type, item), 'queued')
      await collector.line(`done type=${type} id=${item.id} `)
    }
    // "继续执行任务" in a task dialog that offers it; waits for its notice.
    const pressContinue = async (notice) => {
      await waitFor(() => page.settled('[data-test=item-task-exec].q-btn-dropdown'), { message: 'the run menu button' })
      await page.click('item-task-exec')
      await page.click('item-task-choice-0')
      await page.notified(notice)
    }
    const add = async (api, name, links) => {
      const reply = await call('LocalApiAdd', api, ['name', 'platform', 'item_urls'], { name, platform: 'jd', item_urls: links }, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }

    // A SKU task of four links whose dialog was opened before any was collected.
    const sku = await add('sku_task.add', '旧对话框SKU任务', [1, 2, 3, 4].map((n) => `https://item.jd.com/80${n}.html`))
    await page.openTask('/sku_task', sku)
    await page.wait('item-task-exec', { text: '执行任务' })
    for (const item of sku.item_url_maps) await collect(sku, 3, item)
    assert.deepEqual(await rowsPerLink('sku_task_result.list', sku), [2, 2, 2, 2])

    // "执行任务" asks for all four links: the program queues none of them, and says why.
    await page.click('item-task-exec')
    await page.notified(STORED)
    assert.equal((await call('ExecSearchTaskQueueDatas')).data, null)
    await page.wait('item-task-exec', { text: '重新执行任务' })
    assert.deepEqual(await rowsPerLink('sku_task_result.list', sku), [2, 2, 2, 2])
    await page.click('item-task-exit')
    await page.dialogGone()

    // A review task of three links, one collected when its dialog opened; the other two are collected
    // behind it, and "继续执行任务" then asks for them.
    const reviews = await add('comment_task.add', '旧对话框评价任务', [1, 2, 3].map((n) => `https://item.jd.com/90${n}.html`))
    await collect(reviews, 4, reviews.item_url_maps[0])
    await page.openTask('/comment_task', reviews)
    await waitFor(() => page.settled('[data-test=item-task-exec].q-btn-dropdown'), { message: 'the run menu button' })
    for (const item of reviews.item_url_maps.slice(1)) await collect(reviews, 4, item)
    await pressContinue(STORED)
    assert.equal((await call('ExecSearchTaskQueueDatas')).data, null)
    await page.wait('item-task-exec', { text: '重新执行任务' })
    assert.deepEqual(await rowsPerLink('comment_task_result.list', reviews), [3, 3, 3])
    await page.click('item-task-exit')
    await page.dialogGone()

    // A collector whose pages hang: it stores the first link of a review task, then answers nothing more
    // while the other two links are sent to it. However long they hang, "继续执行任务" sends neither again.
    await collector.stop()
    collector = await startCollector(serverPort, ['--stall-after', '1'])
    const slow = await add('comment_task.add', '卡住的评价任务', [1, 2, 3].map((n) => `https://item.jd.com/95${n}.html`))
    assert.equal(await request(slow, 4, slow.item_url_maps[0]), 'queued')
    await collector.line('stalled after 1 batches')
    await waitFor(async () => (await rowsPerLink('comment_task_result.list', slow))[0] === 3, {
      message: 'the first link stored',
    })
    for (const item of slow.item_url_maps.slice(1)) assert.equal(await request(slow, 4, item), 'queued')
    await waitFor(async () => (await call('ExecSearchTaskQueueDatas')).data === null, {
      message: 'both links sent to the collector',
    })
    await page.openTask('/comment_task', slow)
    await pressContinue(ON_ITS_WAY)
    assert.equal((await call('ExecSearchTaskQueueDatas')).data, null)
    await page.click('item-task-exit')
    await page.dialogGone()

    // Restarting the collector frees its links: once the program has seen it go, they are sent again.
    await collector.stop()
    collector = await startCollector(serverPort)
    await waitFor(async () => (await request(slow, 4, slow.item_url_maps[1])) === 'queued', {
      message: 'the second link freed',
    })
    await page.openTask('/comment_task', slow)
    await pressContinue(QUEUED)
    await collector.count('done type=4 ', 2)
    await waitFor(async () => (await rowsPerLink('comment_task_result.list', slow)).join() === '3,3,3', {
      message: 'every link stored once',
    })
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
