// The list pages in the real window at several window sizes: the list area with its bottom bar (export,
// row count, page selector) fits the window, the page itself never scrolls, only the table body does;
// and a list of more rows than one request brings pages through every row, each once.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { waitFor } from './lib/webdriver.mjs'

const GOODS_ROWS = 130
// From the smallest window the program allows up.
const SIZES = [
  [1280, 800],
  [800, 600],
  [580, 500],
]

// Where the list area and its bottom bar lie against the window.
const MEASURE = `
  const bar = document.querySelector('[data-test=query-table-bottom]')
  const body = document.querySelector('[data-test=query-table] .q-table__middle')
  if (!bar || !body) return null
  return {
    width: window.innerWidth,
    height: window.innerHeight,
    barTop: bar.getBoundingClientRect().top,
    barBottom: bar.getBoundingClientRect().bottom,
    bodyHeight: body.clientHeight,
    bodyScrolls: body.scrollHeight > body.clientHeight,
    pageHeight: document.scrollingElement.scrollHeight,
  }`

e2eTest('the list and its bottom bar fit the window at every size; a long list pages through every row', async ({
  launch,
}) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    const text = (css) =>
      app.execute('const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null', css)

    // One goods task whose one page the fake collector delivers as 130 rows.
    const added = await call(
      'LocalApiAdd',
      'goods_task.add',
      [],
      { type: 0, name: '长列表', platform: 'taobao', keywords: '茶', max_page: 1, search_url: 'https://s.taobao.com/search?q=tea' },
      true,
    )
    assert.equal(added.errcode, 0, JSON.stringify(added))
    const task = added.data
    collector = await startCollector(serverPort, ['--goods-rows', String(GOODS_ROWS), '--exit-after', '1'])
    assert.deepEqual(await call('ExecSearchTaskEnqueue', task, 'taobao', 0, 1, task.search_url), { errcode: 0, data: 'queued' })
    await collector.line(`done type=0 id=${task.id} result=finished pages=1`, 60000)

    // A result list full enough to scroll, and a task list (its bar without a page selector).
    const lists = [
      [`#/task_result_goods?autoload=1&clear_date=1&task_id=${task.id}`, 'goods-result-page'],
      ['#/goods_task', 'goods-task-page'],
    ]
    for (const [hash, pageName] of lists) {
      await app.execute('location.hash = arguments[0]', hash)
      await page.wait(pageName)
      if (pageName === 'goods-result-page') await page.wait('query-table-total', { text: `共${GOODS_ROWS}条数据` })
      for (const [width, height] of SIZES) {
        await app.setWindowRect({ width, height })
        let last
        const fits = await waitFor(
          async () => {
            last = await app.execute(MEASURE)
            return (
              last &&
              last.width === width &&
              last.height === height &&
              last.barBottom <= last.height &&
              last.pageHeight <= last.height &&
              last.bodyHeight > 0 &&
              last
            )
          },
          { message: `the list to fit ${width}×${height} on ${hash}` },
        ).catch((e) => {
          throw new Error(`${e.message}: ${JSON.stringify(last)}`)
        })
        // A bar that is all there, not a sliver at the bottom edge.
        assert.ok(fits.barBottom - fits.barTop >= 30, JSON.stringify(fits))
        if (pageName === 'goods-result-page') assert.ok(fits.bodyScrolls, `the table body scrolls: ${JSON.stringify(fits)}`)
      }
    }

    // Every page of the long list, by the page selector: each row once, the last page the rest.
    await app.execute('location.hash = arguments[0]', lists[0][0])
    await page.wait('goods-result-page')
    await app.setWindowRect({ width: 1280, height: 800 })
    await waitFor(async () => (await text('[data-test=query-table-total]')) === `共${GOODS_ROWS}条数据`, {
      message: 'the row count',
    })
    const ids = () =>
      app.execute(`
        const table = document.querySelector('[data-test=query-table] table')
        const labels = [...table.querySelectorAll('thead th')].map((th) => th.textContent.trim())
        const at = labels.indexOf('任务结果ID')
        return [...table.querySelectorAll('tbody tr')]
          .map((tr) => [...tr.querySelectorAll('td')])
          .filter((cells) => cells.length === labels.length)
          .map((cells) => cells[at].textContent.trim())`)
    const seen = []
    const pages = Math.ceil(GOODS_ROWS / 20)
    let shown = await ids()
    for (let p = 2; p <= pages + 1; p++) {
      seen.push(...shown)
      if (p > pages) break
      await page.fill('query-table-page-input', String(p))
      await app.execute("document.querySelector('[data-test=query-table-page-input]').blur()")
      const before = shown.join()
      shown = await waitFor(
        async () => {
          const now = await ids()
          return now.length === (p === pages ? GOODS_ROWS - 20 * (pages - 1) : 20) && now.join() !== before && now
        },
        { message: `page ${p}` },
      )
    }
    assert.equal(seen.length, GOODS_ROWS)
    assert.equal(new Set(seen).size, GOODS_ROWS)
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
