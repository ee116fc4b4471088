// Task dialogs loaded before the collector stored what they show as still to do: "执行任务" and
// "继续执行任务" pressed in them queue nothing for a link whose rows are stored, so no link is collected
// twice, say so, and the dialog then shows the task as it is. Links still with a collector whose pages
// hang are not sent again either, until that collector is restarted. A dialog whose task could not be
// loaded, or has no link, sends nothing either, and says why.
import assert from 'node:assert/strict'
import { join } from 'node:path'

import { e2eTest, screenPicture } from './lib/harness.mjs'
import { artifactsDir, waitFor } from './lib/webdriver.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'

const QUEUED = '成功加入执行队列，等待执行结果'
const STORED = '已经采集过，没有重复加入执行队列'
const ON_ITS_WAY = '已在执行队列中或正在采集，没有重复加入执行队列'
const NO_LINKS = '没有需要执行的商品链接'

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

// From now on, while window.__breakGets is set, the page's LocalApiGet calls reach the program with an
// id it cannot read, and the program refuses them.
const BREAK_LOADS = `
  window.__breakGets = true
  const channel = window.webkit.messageHandlers.quillbridge
  const post = channel.postMessage.bind(channel)
  channel.postMessage = (text) => {
    const message = JSON.parse(text)
    if (!window.__breakGets || message.t !== 'call' || message.method !== 'LocalApiGet') return post(text)
    return post(JSON.stringify({ ...message, args: [message.args[0], {}] }))
  }`

// From now on, the box of each notification on show, while it is at rest (not coming in or going), at
// each window size it is seen at:
//   window.__noticeBoxes = [{ text, box: [left, top, right, bottom], window: [width, height] }]
const RECORD_NOTICE_BOXES = `
  if (window.__noticeBoxes) return
  window.__noticeBoxes = []
  const measured = new WeakMap()
  const look = () => {
    for (const n of document.querySelectorAll('.q-notification')) {
      const style = getComputedStyle(n)
      if (style.opacity !== '1' || style.transform !== 'none') continue
      const size = innerWidth + 'x' + innerHeight
      if (measured.get(n) === size) continue
      measured.set(n, size)
      const r = n.getBoundingClientRect()
      window.__noticeBoxes.push({
        text: n.querySelector('.q-notification__message')?.textContent.trim() ?? '',
        box: [r.left, r.top, r.right, r.bottom],
        window: [innerWidth, innerHeight],
      })
    }
    requestAnimationFrame(look)
  }
  requestAnimationFrame(look)`

e2eTest('a press in a dialog with no link to send queues nothing and says why', async ({ launch }) => {
  const remote = await startRemote()
  try {
    const { app, page, call } = await signIn(launch, remote)
    await page.recordNotices()
    const add = async (name, links) => {
      const data = { name, platform: 'jd', item_urls: links }
      const reply = await call('LocalApiAdd', 'sku_task.add', Object.keys(data), data, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const queueEmpty = async () => assert.equal((await call('ExecSearchTaskQueueDatas')).data, null)

    // A task whose only link was empty has no item; at each size its press says so inside the window.
    const bare = await add('无链接SKU任务', [''])
    assert.deepEqual(bare.item_url_maps ?? [], [])
    await page.openTask('/sku_task', bare)
    await app.execute(RECORD_NOTICE_BOXES)
    for (const [width, height] of [
      [800, 600],
      [1280, 800],
    ]) {
      await app.setWindowRect({ width, height })
      const sized = () => app.execute('return innerWidth === arguments[0] && innerHeight === arguments[1]', width, height)
      await waitFor(sized, { message: `the window at ${width}×${height}` })
      // A notice in the middle of the window could take the press.
      await waitFor(async () => (await page.notifications()).length === 0, { message: 'no notice on show' })
      await page.click('item-task-exec')
      const seen = await waitFor(
        async () =>
          (await app.execute('return window.__noticeBoxes')).find(
            (b) => b.text === NO_LINKS && b.window[0] === width && b.window[1] === height,
          ),
        { message: `the notice "${NO_LINKS}" at ${width}×${height}` },
      )
      // The picture, for people to look at, once the load after the press has taken its overlay away.
      await waitFor(() => page.settled('[data-test=item-task-dialog]'), { message: 'the dialog at rest' })
      await app.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))')
      screenPicture(join(artifactsDir(), `stale_dialog_no_links-${width}x${height}.png`))
      const [left, top, right, bottom] = seen.box
      assert.ok(left >= 0 && top >= 0 && right <= width && bottom <= height, JSON.stringify(seen))
    }
    assert.equal(await page.noticeCount(QUEUED), 0)
    await queueEmpty()
    await page.click('item-task-exit')
    await page.dialogGone()

    // A task whose load the program refused: the dialog holds the list row, which has no links. The
    // press shows the load's error again, and the load after it gives the task.
    const link = 'https://item.jd.com/811.html'
    const task = await add('载入失败SKU任务', [link])
    await app.execute(BREAK_LOADS)
    const before = await app.execute('return window.shownNotices.length')
    await page.openTask('/sku_task', task)
    const loadError = await waitFor(async () => (await app.execute('return window.shownNotices'))[before], {
      message: 'the error of the load',
    })
    assert.notEqual(loadError, '数据不存在')
    assert.equal(await page.value('item-task-links'), '')
    await app.execute('window.__breakGets = false')
    await page.click('item-task-exec')
    await page.waitValue('item-task-links', link)
    assert.equal(await page.noticeCount(QUEUED), 0)
    await page.noticeShown(loadError, 2)
    await queueEmpty()
  } finally {
    await remote.stop()
  }
})
