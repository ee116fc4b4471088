// Every list page in the real window, each with more rows than fit, at the program's default size and
// smaller: the page itself never scrolls, only the table body does, under a header that stays in view;
// the row count and the bottom bar are in view and the bar is one line from 800 pixels up; and enough
// rows show whole to work with: six at 800×600, five at the smallest window (a list of image rows too),
// with a row ticked where the list has check boxes (which adds the batch buttons to the filter bar).
import assert from 'node:assert/strict'
import { join } from 'node:path'

import { e2eTest } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { artifactsDir, waitFor } from './lib/webdriver.mjs'

// [width, height, full rows at least, the bottom bar on one line]
const SIZES = [
  [1280, 800, 6, true],
  [800, 600, 6, true],
  [580, 500, 5, false],
]

// Where the list lies in the window: the scrolling body, its header, the rows shown whole, the count
// and the bottom bar.
const MEASURE = `
  const page = document.querySelector('.q-page')
  const middle = page?.querySelector('.q-table__middle')
  if (!middle) return null
  const total = page.querySelector('[data-test=query-table-total], [data-test=queue-total]')
  const bar = page.querySelector('[data-test=query-table-bottom], [data-test=queue-bottom]')
  const head = middle.querySelector('thead th')
  const box = middle.getBoundingClientRect()
  const bodyTop = Math.max(box.top + middle.clientTop, head ? head.getBoundingClientRect().bottom : 0)
  const bodyBottom = Math.min(box.top + middle.clientTop + middle.clientHeight, innerHeight,
    bar ? bar.getBoundingClientRect().top : innerHeight)
  const rows = [...middle.querySelectorAll('tbody tr')].filter((tr) => tr.cells.length > 1)
  const full = rows.filter((tr) => {
    const r = tr.getBoundingClientRect()
    return r.top >= bodyTop - 0.5 && r.bottom <= bodyBottom + 0.5
  }).length
  // The bar's parts on one line: their middles all at one height.
  const parts = bar ? [...bar.children].map((el) => el.getBoundingClientRect()).filter((r) => r.height > 0) : []
  const middles = parts.map((r) => (r.top + r.bottom) / 2)
  return {
    width: innerWidth,
    height: innerHeight,
    pageHeight: document.scrollingElement.scrollHeight,
    rows: rows.length,
    full,
    bodyHeight: Math.round(bodyBottom - bodyTop),
    bodyScrolls: middle.scrollHeight > middle.clientHeight,
    totalText: total ? total.textContent.trim() : null,
    totalBottom: total ? total.getBoundingClientRect().bottom : null,
    barBottom: bar ? bar.getBoundingClientRect().bottom : null,
    barOneLine: middles.length > 0 && Math.max(...middles) - Math.min(...middles) < 8,
    barParts: parts.map((r) => [Math.round(r.left), Math.round(r.width), Math.round(r.top)]),
    headTop: head ? head.getBoundingClientRect().top : null,
    boxTop: box.top,
  }`

const SETTLED = `
  const [width, height] = arguments
  const drawer = document.querySelector('[data-test=main-drawer]')
  const room = parseFloat(getComputedStyle(document.querySelector('.q-page-container')).paddingLeft) > 0
  const docked = width >= 750
  return innerWidth === width && innerHeight === height && drawer?.dataset.mode === (docked ? 'docked' : 'overlay') &&
    room === docked`

// Shows the list at each size and gives what does not fit: the faults found, and the full rows per size.
async function measureList(app, route) {
  const faults = []
  const counts = {}
  for (const [width, height, minRows, oneLine] of SIZES) {
    await app.setWindowRect({ width, height })
    // The window at its new size, and the drawer docked or laid over the page as that width asks: the
    // page takes its room from the drawer's mode, which follows the window a moment later.
    await waitFor(() => app.execute(SETTLED, width, height), { message: `the window at ${width}×${height}` })
    // The bottom bar fits its page selector to the new room before the next frame.
    await app.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))')
    const m = await app.execute(MEASURE)
    counts[`${width}×${height}`] = m.full
    await app.screenshot(join(artifactsDir(), `list_rows${route.replaceAll('/', '_')}-${width}x${height}.png`))
    const fault = (what, measured = m) => faults.push(`${route} at ${width}×${height}: ${what} ${JSON.stringify(measured)}`)
    if (m.pageHeight > height) fault('the page scrolls')
    // Rows that do not all show are reached by scrolling the table body.
    if (m.full < m.rows && !m.bodyScrolls) fault('the table body does not scroll')
    if (m.totalText === null || m.totalBottom > height) fault('the row count is not in view')
    if (m.barBottom > height) fault('the bottom bar is not in view')
    if (oneLine && !m.barOneLine) fault('the bottom bar takes more than one line')
    if (m.full < minRows) fault(`${m.full} full rows, fewer than ${minRows}`)
    // The header stays in view over the last rows, and the page still does not scroll.
    await app.execute("document.querySelector('.q-page .q-table__middle').scrollTop = 100000")
    const scrolled = await app.execute(MEASURE)
    if (scrolled.headTop === null || scrolled.headTop < scrolled.boxTop - 0.5 || scrolled.pageHeight > height) {
      fault('the header leaves the view when the rows scroll', scrolled)
    }
    await app.execute("document.querySelector('.q-page .q-table__middle').scrollTop = 0")
  }
  console.log(`full rows on ${route}: ${JSON.stringify(counts)}`)
  return faults
}

const bodyRows = (app) => app.execute("return document.querySelectorAll('.q-page .q-table__middle tbody tr').length")

e2eTest('the queue page fits the window like the other lists, with 40 requests waiting', async ({ launch }) => {
  const remote = await startRemote()
  let busy
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    // A collector that says it is busy is sent nothing: what is queued stays queued.
    busy = await startCollector(serverPort, ['--busy', '10'])
    await busy.line('sent taskcount-10')
    await waitFor(async () => (await call('ExecTaskQueueSum')).pageCount === 10, { message: 'the collector busy' })
    // A task has one request on its way at a time: the first pages of 40 tasks.
    for (let p = 1; p <= 40; p++) {
      const data = { type: 0, name: `排队${p}`, platform: 'taobao', max_page: 1, search_url: 'https://s.taobao.com/search?q=tea' }
      const task = (await call('LocalApiAdd', 'goods_task.add', Object.keys(data), data, true)).data
      const link = `https://s.taobao.com/search?q=tea&page=${p}&_page=${p}`
      assert.deepEqual(await call('ExecSearchTaskEnqueue', task, 'taobao', 0, 1, link), { errcode: 0, data: 'queued' })
    }
    await app.setWindowRect({ width: 1280, height: 800 })
    await page.drawer('/task_queue')
    await page.wait('queue-total', { text: '共40条数据' })
    await waitFor(async () => (await bodyRows(app)) === 40, { message: 'the 40 requests' })
    assert.deepEqual(await measureList(app, '/task_queue'), [])
  } finally {
    if (busy) await busy.stop()
    await remote.stop()
  }
})

// Two pages of goods rows as many as the fake collector sends: a page selector with four-digit page
// numbers, as a large task gives.
const GOODS_ROWS = 10000
const GOODS_PAGES = 2
const ITEM_ROWS = 12
const TASKS_PER_LIST = 12

e2eTest('every list page shows enough whole rows at the default size and smaller, a row ticked', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    collector = await startCollector(serverPort, [
      '--goods-rows',
      String(GOODS_ROWS),
      '--sku-rows',
      String(ITEM_ROWS),
      '--comment-rows',
      String(ITEM_ROWS),
    ])
    const add = async (api, data) => {
      const reply = await call('LocalApiAdd', api, Object.keys(data), data, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const enqueue = async (...args) => assert.deepEqual(await call('ExecSearchTaskEnqueue', ...args), { errcode: 0, data: 'queued' })
    const firstRow = async (taskId) =>
      (await call('LocalApiCommonQueryList', 'task_result_goods.list', { reset: true, limit: 1, filter: { task_id: taskId } }))
        .data[0]

    // Keyword and shop searches; the first of each collected, with the SKUs of one of its rows.
    const searches = [
      { type: 0, search_url: 'https://s.taobao.com/search?q=tea' },
      { type: 1, shop_id: 'teashop', search_url: 'https://teashop.taobao.com/search.htm?keyword=tea' },
    ]
    for (const [i, search] of searches.entries()) {
      for (let n = 0; n < TASKS_PER_LIST; n++) {
        const name = `列表${search.type}-${n}`
        const task = await add('goods_task.add', { name, platform: 'taobao', max_page: GOODS_PAGES, ...search })
        if (n > 0) continue
        await enqueue(task, 'taobao', search.type, 1, task.search_url)
        await collector.line(`done type=${search.type} id=${task.id} result=finished pages=${GOODS_PAGES}`, 180000)
        const row = await firstRow(task.id)
        const sku = { id: row.id, task_id: task.id, name: row.title, item_id: row.item_id, search_url: row.auction_url, open_type: 0 }
        await enqueue(sku, 'taobao', 2, 0, '')
        await collector.count('done type=2 ', i + 1)
      }
    }
    // SKU and review tasks of one link each; the first of each collected.
    for (const [api, type] of [
      ['sku_task', 3],
      ['comment_task', 4],
    ]) {
      for (let n = 0; n < TASKS_PER_LIST; n++) {
        const task = await add(`${api}.add`, {
          name: `列表${type}-${n}`,
          platform: 'taobao',
          item_urls: [`https://item.taobao.com/item.htm?id=${7000 + n}`],
        })
        if (n > 0) continue
        const item = task.item_url_maps[0]
        await enqueue({ id: item.id, task_id: task.id, name: task.name, open_type: 0, search_url: item.url }, 'taobao', type, 0, '')
        await collector.line(`done type=${type} `)
      }
    }

    // [route, the button that loads the list, the rows it shows, check boxes]
    const lists = [
      ['/goods_task', 'goods-task-query', TASKS_PER_LIST],
      ['/shop_task', 'goods-task-query', TASKS_PER_LIST],
      ['/sku_task', 'item-task-query', TASKS_PER_LIST],
      ['/comment_task', 'item-task-query', TASKS_PER_LIST],
      ['/task_result_goods', 'result-query', 20, true],
      ['/shop_task_result_goods', 'result-query', 20, true],
      ['/task_result_goods_sku', 'result-query', ITEM_ROWS],
      ['/shop_task_result_goods_sku', 'result-query', ITEM_ROWS],
      ['/sku_task_result', 'result-query', ITEM_ROWS],
      ['/comment_task_result', 'result-query', ITEM_ROWS],
    ]
    const faults = []
    for (const [route, load, rowCount, checkBoxes] of lists) {
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.drawer(route)
      await waitFor(async () => (await page.hash()) === `#${route}`, { message: `the route ${route}` })
      // Nothing shows before "查询"; every row is of today.
      await page.click(load)
      await waitFor(async () => (await bodyRows(app)) === rowCount, { message: `${rowCount} rows on ${route}` })
      if (checkBoxes) {
        await page.clickCss('.q-page tbody tr:first-child .q-checkbox')
        await page.wait('batch-collect-sku')
      }
      faults.push(...(await measureList(app, route)))
    }
    assert.deepEqual(faults, [])
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
