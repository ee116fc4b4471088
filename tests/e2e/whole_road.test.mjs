// The whole road in the real window, as a user walks it, with the fake remote service and the fake
// browser collector as the only stand-ins: from a fresh data folder the user signs in, creates a
// keyword search, a shop search, a SKU and a review task, starts the collector server on a port of
// their own, connects the collector, executes every task, sees the run states, checks every result
// list against the collector's fixed rows, collects the SKUs of chosen goods rows, exports a result
// list to CSV, and quits through the confirmation. Bridge calls only read state for the assertions.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { e2eTest, programs, x11 } from './lib/harness.mjs'
import { pageOf, startCollector, startRemote } from './lib/task_ui.mjs'
import { freePort, waitFor } from './lib/webdriver.mjs'

const TITLE = 'Tessaline单机版'
const QUEUED = '成功加入执行队列，等待执行结果'

const KEYWORD_TASK = { name: '整条路关键词任务', keywords: '保温杯', maxPage: 2 }
const SHOP_TASK = { name: '整条路店铺任务', keywords: '茶', shopId: 'teashop' }
const SKU_TASK = {
  name: '整条路SKU任务',
  links: ['https://item.taobao.com/item.htm?id=7001', 'https://item.taobao.com/item.htm?id=7002'],
}
const REVIEW_TASK = {
  name: '整条路评价任务',
  links: ['https://detail.tmall.com/item.htm?id=8001', 'https://detail.tmall.com/item.htm?id=8002'],
}

// The fake collector's rows (its README lists them), as the result lists show them.
const money = (n) => String(n)
function goodsRow(page, i, task) {
  const itemId = String(1000000 + 1000 * page + i)
  const price = 100 * page + i + 0.5
  return {
    商品ID: itemId,
    电商平台: '淘宝',
    标题: `测试商品 第${page}页 第${i}件`,
    商品图片: `https://img.example.com/${itemId}.jpg`,
    商品网址: `https://item.taobao.com/item.htm?id=${itemId}`,
    价格: money(price),
    到手价: money(price),
    销量: `${100 * i}+人付款`,
    省市: '浙江 杭州',
    掌柜昵称: `测试店铺${i}`,
    店铺ID: `shop${i}`,
    店铺标题: `测试店铺${i}`,
    店铺网址: `https://shop${i}.taobao.com`,
    页码: String(page),
    任务名称: task.name,
    关键词: task.keywords,
  }
}
function skuRow(itemId, j, link, taskName) {
  return {
    商品ID: itemId,
    标题: `测试SKU ${j}`,
    规格1: `颜色:款${j}`,
    规格2: '尺码:M',
    SKUID: `${itemId}-${j}`,
    商品网址: link,
    价格: money(20 + j),
    到手价: money(20 + j),
    销量: String(10 * j),
    店铺标题: '测试SKU店铺',
    任务名称: taskName,
  }
}
// Every column of a review row, in the list's column order.
const REVIEW_LABELS =
  '商品ID,电商平台,评价的商品,评价人,评价时间,有用数,评价内容,评价图片,追加评价,追加评价图片,商家回复,商品标题,' +
  '规格1,规格2,SKUID,商品图片,商品网址,价格,到手价,销量,省市,优惠信息,活动信息,掌柜昵称,店铺ID,店铺标题,店铺网址,' +
  '任务名称,创建时间,评价结果ID'
function reviewRow(itemId, k, link) {
  const row = Object.fromEntries(REVIEW_LABELS.split(',').map((label) => [label, '']))
  return Object.assign(row, {
    商品ID: itemId,
    // The collector's review rows name no platform.
    电商平台: '',
    评价的商品: `颜色:款${k}`,
    评价人: `买家${k}`,
    评价时间: `2024-01-0${1 + (k % 9)}`,
    有用数: String(k),
    评价内容: `第${k}条评价`,
    评价图片: `https://img.example.com/c${k}.jpg`,
    商品网址: link,
    价格: '0',
    到手价: '0',
    任务名称: REVIEW_TASK.name,
  })
}
const itemIdOf = (link) => new URL(link).searchParams.get('id')

// The shown rows, keyed by `key(row)`, compared column by column with the expected rows.
function assertRows(shown, expected, key, what) {
  const byKey = new Map(shown.map((row) => [key(row), row]))
  assert.equal(shown.length, expected.length, `${what}: ${JSON.stringify(shown)}`)
  for (const want of expected) {
    const got = byKey.get(key(want))
    assert.ok(got, `${what}: no row ${key(want)} in ${JSON.stringify(shown)}`)
    for (const [label, text] of Object.entries(want)) assert.equal(got[label], text, `${what}: ${key(want)} ${label}`)
  }
}

e2eTest('the whole road: sign in, four tasks collected, results checked, SKUs collected, CSV, quit', async ({
  launch,
}) => {
  const remote = await startRemote()
  let collector
  // The program's working folder, where its save dialog opens.
  const workDir = mkdtempSync(join(tmpdir(), 'quill-road-'))
  try {
    const app = await launch(programs.app, { args: ['--automation', '--remote-base-url', remote.base], cwd: workDir })
    const page = pageOf(app)
    const call = (method, ...args) => app.run('return await window.App[args[0]](...args.slice(1))', method, ...args)
    const atRoute = (path) =>
      waitFor(
        async () => {
          const hash = decodeURIComponent(await page.hash())
          return (hash === `#${path}` || hash.startsWith(`#${path}?`)) && hash
        },
        { message: `the route ${path}` },
      )
    const shownRows = async (count) =>
      waitFor(
        async () => {
          const rows = await page.tableRows()
          return rows.length === count && rows
        },
        { message: `${count} rows on show` },
      )

    // A fresh data folder: the program has made its database there.
    await page.wait('login-page')
    assert.ok(app.hasFile('quillane.db'))
    await page.recordNotices()

    // Sign in as the user does; the home page shows an empty queue, and there are no tasks yet.
    await page.fill('login-account', 'demo')
    await page.fill('login-password', 'demo123')
    await page.click('login-submit')
    await page.wait('page-title', { text: '首页' })
    assert.equal(await page.hash(), '#/')
    await page.wait('home-waiting-count', { text: '0个' })
    await page.wait('home-running-count', { text: '0页' })
    for (const api of ['goods_task.list', 'sku_task.list', 'comment_task.list']) {
      const list = await call('LocalApiCommonQueryList', api, { reset: true, limit: 20, filter: {} })
      assert.equal(list.extra?.rptcount, 0, `${api}: ${JSON.stringify(list)}`)
    }

    // The layout starts the collector server on the default port; this user wants a port of their own,
    // so the server is stopped from the header first (where the default port is taken, it never ran).
    const startedOnDefault = await waitFor(
      async () => {
        const [running] = (await page.server()) ?? []
        if (running === 'true') return 'running'
        if ((await page.noticeCount('服务启动失败，端口已经被占用')) > 0) return 'taken'
        return false
      },
      { message: 'the collector server to start or fail' },
    )
    if (startedOnDefault === 'running') {
      await page.click('server-button')
      await page.wait('confirm-dialog', { text: /停止服务将不能执行采集任务，确定要停止服务？/ })
      await page.click('confirm-ok')
      await page.noticeShown('服务已关闭', 1)
    }
    await waitFor(async () => (await page.server())?.[0] === 'false', { message: 'the server to be stopped' })

    // The keyword search: the link is built on request, SKUs are wanted.
    await page.drawer('/goods_task')
    await page.wait('page-title', { text: '商品采集任务' })
    await page.click('goods-task-add')
    await page.wait('goods-task-dialog')
    await page.fill('goods-task-name', KEYWORD_TASK.name)
    await page.select('goods-task-platform', '淘宝')
    await page.fill('goods-task-keywords', KEYWORD_TASK.keywords)
    await page.select('goods-task-sort-rule', '销量排序')
    await page.fill('goods-task-max-page', String(KEYWORD_TASK.maxPage))
    await page.click('goods-task-fetch-sku')
    await page.click('goods-task-save')
    await page.wait('confirm-dialog', { text: /搜索链接为空，是否自动生成搜索链接？/ })
    await page.click('confirm-ok')
    await page.waitValue(
      'goods-task-search-url',
      `https://s.taobao.com/search?q=${KEYWORD_TASK.keywords}&sort=_sale&start_price=&end_price=&filters=&services=`,
    )
    await page.click('goods-task-save')
    const keywordTaskId = await page.waitValue('goods-task-id', /^[0-9a-f]{32}$/)
    await page.wait('goods-task-fetch-sku-state', { text: '还未采集' })
    // Without a collector server nothing can be executed.
    await page.click('goods-task-exec')
    await page.noticeShown('浏览器插件服务还未启动或未连接', 1)
    await page.click('goods-task-exit')
    await page.dialogGone()

    // The shop search.
    await page.drawer('/shop_task')
    await page.wait('page-title', { text: '店铺商品采集任务' })
    await page.click('goods-task-add')
    await page.wait('goods-task-dialog')
    await page.fill('goods-task-name', SHOP_TASK.name)
    await page.select('goods-task-platform', '淘宝')
    await page.fill('goods-task-keywords', SHOP_TASK.keywords)
    await page.fill('goods-task-shop-id', SHOP_TASK.shopId)
    await page.select('goods-task-sort-rule', '新品排序')
    await page.fill('goods-task-max-page', '1')
    await page.click('goods-task-save')
    await page.wait('confirm-dialog', { text: /搜索链接为空，是否自动生成搜索链接？/ })
    await page.click('confirm-ok')
    await page.waitValue(
      'goods-task-search-url',
      `https://${SHOP_TASK.shopId}.taobao.com/search.htm?keyword=${SHOP_TASK.keywords}&viewType=grid&orderType=newOn_desc`,
    )
    await page.click('goods-task-save')
    const shopTaskId = await page.waitValue('goods-task-id', /^[0-9a-f]{32}$/)
    await page.click('goods-task-exit')
    await page.dialogGone()

    // The SKU and the review task, from pasted links.
    const newItemTask = async (route, title, task, platform) => {
      await page.drawer(route)
      await page.wait('page-title', { text: title })
      await page.click('item-task-add')
      await page.wait('item-task-dialog')
      await page.fill('item-task-name', task.name)
      await page.select('item-task-platform', platform)
      await page.paste('item-task-links', task.links.join('\n'))
      await page.click('item-task-save')
      const id = await page.waitValue('item-task-id', /^[0-9a-f]{32}$/)
      await page.click('item-task-exit')
      await page.dialogGone()
      return id
    }
    const skuTaskId = await newItemTask('/sku_task', 'SKU采集任务', SKU_TASK, '淘宝')
    const reviewTaskId = await newItemTask('/comment_task', '评价采集任务', REVIEW_TASK, '天猫')

    // The collector server on the user's port, started from the settings page.
    const serverPort = await freePort()
    await page.drawer('/setting')
    await page.wait('page-title', { text: '系统设置' })
    await page.fill('setting-port', String(serverPort))
    await page.click('setting-server')
    await page.wait('setting-server', { text: '停止服务' })
    await waitFor(async () => (await page.server())?.[1] === `服务运行中(${serverPort})`, { message: 'the header' })

    // The collector connects and gets the session.
    collector = await startCollector(serverPort)
    assert.equal(
      collector.lines.find((l) => l.startsWith('apiinfo ')),
      `apiinfo apiUrlBase=${remote.base} zqsession=set zskey=valid`,
    )

    // Each task is executed from its dialog, opened from its list.
    const openTask = async (route, title, kind, name) => {
      await page.drawer(route)
      await page.wait('page-title', { text: title })
      await page.click(`${kind}-task-query`)
      await page.row(name)
      await page.rowButton(name, `${kind}-row-detail`)
      await page.wait(`${kind}-task-dialog`)
    }
    const execute = async (route, title, kind, name, times) => {
      await openTask(route, title, kind, name)
      await page.wait(`${kind}-task-exec`, { text: '执行任务' })
      await page.click(`${kind}-task-exec`)
      await page.noticeShown(QUEUED, times)
      await page.click(`${kind}-task-exit`)
      await page.dialogGone()
    }
    await execute('/goods_task', '商品采集任务', 'goods', KEYWORD_TASK.name, 1)
    await execute('/shop_task', '店铺商品采集任务', 'goods', SHOP_TASK.name, 2)
    await execute('/sku_task', 'SKU采集任务', 'item', SKU_TASK.name, 3)
    await execute('/comment_task', '评价采集任务', 'item', REVIEW_TASK.name, 4)

    // The collector gets one page request per search task and per link, and collects them all.
    await collector.line(`done type=0 id=${keywordTaskId} result=finished pages=${KEYWORD_TASK.maxPage}`, 60000)
    await collector.line(`done type=1 id=${shopTaskId} result=finished pages=1`, 60000)
    await collector.count('done type=3 ', SKU_TASK.links.length, 60000)
    await collector.count('done type=4 ', REVIEW_TASK.links.length, 60000)
    assert.deepEqual((await call('ExecSearchTaskQueueDatas')).data ?? [], [])
    const items = async (api, id) => (await call('LocalApiGet', api, id)).data.item_url_maps.map((m) => [m.url, m.state])
    assert.deepEqual(await items('sku_task.get', skuTaskId), SKU_TASK.links.map((link) => [link, 1]))
    assert.deepEqual(await items('comment_task.get', reviewTaskId), REVIEW_TASK.links.map((link) => [link, 1]))
    const received = collector.lines
      .filter((l) => l.startsWith('recv {'))
      .map((l) => JSON.parse(l.slice('recv '.length)))
    const notices = received.filter((m) => m.notify !== undefined || m.cmd === 'notify')
    const noticeTexts = notices.map((m) => m.notify ?? m.value)
    // The progress notices: page by page for the searches, link by link for the SKU and review tasks.
    for (const text of [
      `任务[${KEYWORD_TASK.name}]正在执行，已完成1/2页`,
      `任务[${KEYWORD_TASK.name}]正在执行，已完成2/2页`,
      `任务[${SHOP_TASK.name}]正在执行，已完成1/1页`,
      ...SKU_TASK.links.map((link) => `[${itemIdOf(link)}]SKU采集完毕`),
      ...REVIEW_TASK.links.map((link) => `[${link}]开始采集下条评价`),
    ]) {
      assert.ok(noticeTexts.includes(text), `notice ${text} in ${JSON.stringify(noticeTexts)}`)
    }
    assert.deepEqual(
      notices.filter((m) => m.taskId === keywordTaskId).map((m) => m.cmd),
      ['pagedown', 'finished'],
    )

    // The run states, as the lists show them; the last run state may be stored just after the
    // collector's last message, so the user asks again until it shows.
    const runState = async (route, title, kind, name) => {
      await page.drawer(route)
      await page.wait('page-title', { text: title })
      await waitFor(
        async () => {
          await page.click(`${kind}-task-query`)
          await waitFor(async () => !(await app.findAll('.q-table__linear-progress')).length, {
            message: 'the list to load',
          })
          const row = (await page.tableRows()).find((r) => r.任务名称 === name)
          return row?.执行状态 === '执行成功'
        },
        { timeout: 30000, interval: 500, message: `${name} shown as 执行成功` },
      )
    }
    await runState('/goods_task', '商品采集任务', 'goods', KEYWORD_TASK.name)
    await runState('/shop_task', '店铺商品采集任务', 'goods', SHOP_TASK.name)
    await runState('/sku_task', 'SKU采集任务', 'item', SKU_TASK.name)
    await runState('/comment_task', '评价采集任务', 'item', REVIEW_TASK.name)

    // Each task's results, opened with "结果" from its list.
    const results = async (route, title, kind, name, resultRoute, resultTitle, count) => {
      await page.drawer(route)
      await page.wait('page-title', { text: title })
      await page.click(`${kind}-task-query`)
      await page.rowButton(name, `${kind}-row-result`)
      await atRoute(resultRoute)
      await page.wait('page-title', { text: resultTitle })
      await page.wait('query-table-total', { text: `共${count}条数据` })
      return shownRows(count)
    }
    const keywordRows = []
    for (let p = 1; p <= KEYWORD_TASK.maxPage; p++) for (let i = 1; i <= 3; i++) keywordRows.push(goodsRow(p, i, KEYWORD_TASK))
    assertRows(
      await results('/goods_task', '商品采集任务', 'goods', KEYWORD_TASK.name, '/task_result_goods', '商品结果查询', 6),
      keywordRows.map((row) => ({ ...row, SKU状态: '' })),
      (row) => row.商品ID,
      'keyword search results',
    )
    assertRows(
      await results('/shop_task', '店铺商品采集任务', 'goods', SHOP_TASK.name, '/shop_task_result_goods', '店铺商品结果查询', 3),
      [1, 2, 3].map((i) => goodsRow(1, i, SHOP_TASK)),
      (row) => row.商品ID,
      'shop search results',
    )
    const skuTaskRows = SKU_TASK.links.flatMap((link) =>
      [1, 2].map((j) => skuRow(itemIdOf(link), j, `${link}&_qlfirst_=1`, SKU_TASK.name)),
    )
    const skuShown = await results('/sku_task', 'SKU采集任务', 'item', SKU_TASK.name, '/sku_task_result', 'SKU结果查询', 4)
    assert.equal(await page.value('result-task-id'), skuTaskId)
    assertRows(
      skuShown,
      skuTaskRows,
      (row) => row.SKUID,
      'SKU task results',
    )
    const reviewShown = await results(
      '/comment_task',
      '评价采集任务',
      'item',
      REVIEW_TASK.name,
      '/comment_task_result',
      '评价结果查询',
      6,
    )
    assert.equal(await page.value('result-task-id'), reviewTaskId)
    const reviewRows = REVIEW_TASK.links.flatMap((link) =>
      [1, 2, 3].map((k) => reviewRow(itemIdOf(link), k, `${link}&_qltype_=comment`)),
    )
    const reviewKey = (row) => `${row.商品ID}/${row.评价人}`
    assertRows(
      reviewShown,
      reviewRows.map(({ 创建时间, 评价结果ID, 评价图片, ...row }) => row),
      reviewKey,
      'review results',
    )
    assert.deepEqual(await page.tableLabels(), REVIEW_LABELS.split(','))

    // The review list exported: a file name typed into the save dialog, the file compared byte for byte.
    await page.clickCss('[data-test=query-table-export]')
    await waitFor(() => page.settled('[data-test=query-table-export-all]'), { message: 'the export menu' })
    await app.clickText('[data-test=query-table-export-all]', '导出所有数据')
    const dialog = await waitFor(() => x11.find((w) => w.title === '导出数据'), { message: 'the save dialog' })
    await x11.type(dialog.id, 'reviews.csv')
    await waitFor(async () => !(await x11.find((w) => w.id === dialog.id)), { message: 'the save dialog to close' })
    await page.noticeShown('导出成功', 1)
    const file = join(workDir, 'reviews.csv')
    assert.ok(existsSync(file))
    // The file as it must read, line by line in the list's order: the collector's review k of each
    // link, written out literally; only the creation time and the row id are the program's own.
    const line = (shown) => {
      const k = Number(shown.评价人.replace('买家', ''))
      const link = REVIEW_TASK.links.find((l) => itemIdOf(l) === shown.商品ID)
      assert.ok(link && k >= 1 && k <= 3, JSON.stringify(shown))
      return (
        `${itemIdOf(link)},,颜色:款${k},买家${k},2024-01-0${1 + (k % 9)},${k},第${k}条评价,` +
        `https://img.example.com/c${k}.jpg,,,,,,,,,${link}&_qltype_=comment,0,0,,,,,,,,,整条路评价任务,` +
        `${shown.创建时间},${shown.评价结果ID}\n`
      )
    }
    const expected = `${REVIEW_LABELS}\n${reviewShown.map(line).join('')}`
    assert.match(reviewShown[0].创建时间, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)
    assert.equal(new Set(reviewShown.map(reviewKey)).size, reviewRows.length)
    assert.ok(readFileSync(file).equals(Buffer.from(expected, 'utf8')), `${readFileSync(file, 'utf8')}\n!=\n${expected}`)

    // SKUs of chosen goods rows: "执行采集SKU" leads to the keyword task's rows without SKUs.
    await openTask('/goods_task', '商品采集任务', 'goods', KEYWORD_TASK.name)
    await page.wait('goods-task-badge', { text: '执行成功' })
    await page.waitValue('goods-task-finished-pages', String(KEYWORD_TASK.maxPage))
    await page.click('goods-task-exec')
    await page.click('goods-task-choice-2')
    await page.noticeShown('将跳转到任务结果页面，手工选择商品采集', 1)
    await atRoute('/task_result_goods')
    await page.wait('query-table-total', { text: '共6条数据' })
    assert.equal(await page.value('result-task-name'), KEYWORD_TASK.name)
    const chosen = [goodsRow(1, 2, KEYWORD_TASK), goodsRow(2, 3, KEYWORD_TASK)].map((row) => row.商品ID)
    const uncollected = await shownRows(6)
    for (const itemId of chosen) {
      const rowId = uncollected.find((row) => row.商品ID === itemId).任务结果ID
      await page.clickCss(`tr:has(td[data-row-id="${rowId}"]) .q-checkbox`)
    }
    await page.click('batch-collect-sku')
    await page.noticeShown(QUEUED, 5)
    const collected = await collector.count('done type=2 ', chosen.length, 60000)
    assert.ok(collected.every((l) => l.endsWith('result=notified')), collected.join('\n'))
    for (const itemId of chosen) {
      assert.ok(
        collector.lines.some((l) => l.startsWith('recv {') && l.includes(`"value":"商品[${itemId}]SKU采集完毕"`)),
        `the notice for ${itemId}`,
      )
    }
    // Still filtered on "未采集": the two rows have left the list.
    await page.click('result-query')
    await page.wait('query-table-total', { text: '共4条数据' })
    assert.ok((await shownRows(4)).every((row) => !chosen.includes(row.商品ID)))

    // Their SKU rows, in the goods-SKU results of the task.
    await page.drawer('/task_result_goods_sku')
    await page.wait('page-title', { text: '商品SKU结果查询' })
    await page.fill('result-task-name', KEYWORD_TASK.name)
    await page.click('result-query')
    await page.wait('query-table-total', { text: '共4条数据' })
    assertRows(
      await shownRows(4),
      chosen.flatMap((itemId) =>
        [1, 2].map((j) => skuRow(itemId, j, `https://item.taobao.com/item.htm?id=${itemId}`, KEYWORD_TASK.name)),
      ),
      (row) => row.SKUID,
      'goods SKU results',
    )
    await openTask('/goods_task', '商品采集任务', 'goods', KEYWORD_TASK.name)
    await page.wait('goods-task-fetch-sku-state', { text: '已采集部分' })
    await page.click('goods-task-exit')
    await page.dialogGone()

    // Quit: the close button asks first; "确定" logs out and ends the program.
    const window = await waitFor(() => x11.find((w) => w.title.startsWith(TITLE)), { message: 'the window' })
    await x11.close(window.id)
    await page.wait('confirm-dialog', { text: /确定退出当前应用？/ })
    await waitFor(() => page.settled('[data-test=confirm-ok]'), { message: 'the quit dialog' })
    // The program ends while WebDriver still waits for the click's answer.
    await app.click('[data-test=confirm-ok]').catch(() => {})
    await waitFor(async () => !(await x11.find((w) => w.id === window.id)), { message: 'the window to close' })
    await collector.line('connection lost: ')
    await waitFor(() => app.execute('return true').then(() => false, () => true), { message: 'the program to end' })
    // The logout starts with the quit, which does not wait for it: on a busy machine the program may end
    // before the remote logout has gone out, never twice.
    assert.ok((await remote.requests('/local/logout')).length <= 1)
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
    rmSync(workDir, { recursive: true, force: true })
  }
})
