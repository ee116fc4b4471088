// The query table in the real window, with both fakes: 41 collected goods rows paged by 20 from one
// report, row selection cleared by a new query, and the export of every row through the native save
// dialog, compared byte for byte with the file's literal content.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { e2eTest, x11 } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { waitFor } from './lib/webdriver.mjs'

const GOODS_ROWS = 41
const TASK_NAME = '导出测试,"41"行'
const LABELS =
  '商品ID,电商平台,标题,规格1,规格2,SKUID,商品图片,商品网址,价格,到手价,销量,省市,掌柜昵称,店铺ID,店铺标题,' +
  '店铺网址,页码,任务名称,关键词,SKU状态,创建时间,任务结果ID'

// Keeps the list requests that pass through the bridge, and the reply each one gets, at the same index
// (the page's calls of the bound object end in one message each on the shell's channel, which answers
// with the reply's text).
const SPY = `
  const channel = window.webkit.messageHandlers.quillbridge
  const owner = Object.prototype.hasOwnProperty.call(channel, 'postMessage') ? channel : Object.getPrototypeOf(channel)
  const post = owner.postMessage
  window.listRequests = []
  window.listReplies = []
  owner.postMessage = function (message) {
    const answer = post.call(this, message)
    try {
      const m = JSON.parse(message)
      if (m.t === 'call' && m.method === 'LocalApiCommonQueryList') {
        const at = window.listRequests.push(m.args) - 1
        answer.then((text) => (window.listReplies[at] = JSON.parse(text)), () => {})
      }
    } catch {}
    return answer
  }
  return true`

const NAME = '41 rows page by 20 from one report, a new query clears the selection, every row exports'
e2eTest(NAME, async ({ launch }) => {
  const remote = await startRemote()
  let collector
  // The program works in a fresh folder, where its save dialog opens: only a file name is typed there,
  // so the dialog's completion of folder names has nothing to race with.
  const exportDir = mkdtempSync(join(tmpdir(), 'quill-export-'))
  try {
    // Signed in through the login page; the collector server runs on a port of its own.
    const { app, page, call, serverPort } = await signIn(launch, remote, { cwd: exportDir })
    const text = (css) =>
      app.execute('const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null', css)
    const settle = () => waitFor(() => page.settled('body'), { message: 'the page to settle' })
    const clickText = async (css, label) => {
      await settle()
      await app.clickText(css, label)
    }
    // Clicks the button whose label, its icon left out, is `label` (the page's own button, whatever it holds).
    const clickLabel = async (label) => {
      await settle()
      const marked = () =>
        app.execute(
          `const b = [...document.querySelectorAll('button')].find((b) => {
             const copy = b.cloneNode(true)
             copy.querySelectorAll('.q-icon').forEach((i) => i.remove())
             return copy.textContent.trim() === arguments[0]
           })
           if (!b) return false
           b.setAttribute('data-e2e-target', '')
           return true`,
          label,
        )
      await waitFor(marked, { message: `the button ${label}` })
      await app.click('[data-e2e-target]')
      await app.execute("document.querySelector('[data-e2e-target]')?.removeAttribute('data-e2e-target')")
    }
    const tableRows = () =>
      app.execute(`return [...document.querySelectorAll('[data-test=query-table] tbody tr')]
        .map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim()))
        .filter((cells) => cells.length > 1)`)
    const selectedCount = () =>
      app.execute("return document.querySelectorAll('[data-test=query-table] tbody tr.selected').length")
    const requestCount = () => app.execute('return window.listRequests.length')

    // One goods task whose one page the fake collector delivers as 41 rows.
    const added = await call(
      'LocalApiAdd',
      'goods_task.add',
      [],
      {
        type: 0,
        name: TASK_NAME,
        platform: 'taobao',
        keywords: '茶叶',
        max_page: 1,
        search_url: 'https://s.taobao.com/search?q=tea',
      },
      true,
    )
    assert.equal(added.errcode, 0, JSON.stringify(added))
    const task = added.data
    collector = await startCollector(serverPort, ['--goods-rows', String(GOODS_ROWS), '--exit-after', '1'])
    assert.deepEqual(await call('ExecSearchTaskEnqueue', task, 'taobao', 0, 1, task.search_url), { errcode: 0, data: 'queued' })
    await collector.line(`done type=0 id=${task.id} result=finished pages=1`, 60000)

    // The goods results of the task, loaded at once.
    assert.equal(await app.execute(SPY), true)
    await page.recordNotices()
    await app.execute(`location.hash = '#/task_result_goods?autoload=1&clear_date=1&task_id=${task.id}'`)
    await waitFor(async () => (await text('[data-test=query-table-total]')) === `共${GOODS_ROWS}条数据`, {
      message: 'the row count',
    })
    assert.equal(await text('[data-test=query-table-page-size]'), '每页20条')
    const idColumn = LABELS.split(',').length // the first cell of a row is its check box
    const rowIds = async () => (await tableRows()).map((cells) => cells[idColumn])
    const shown = [await rowIds()]
    assert.equal(shown[0].length, 20)

    for (const [label, count] of [
      ['3', 1],
      ['2', 20],
      ['1', 20],
    ]) {
      await clickText('[data-test=query-table-pages] button', label)
      await waitFor(
        async () => {
          const ids = await rowIds()
          return ids.length === count && ids.join() !== shown.at(-1).join()
        },
        { message: `page ${label}` },
      )
      shown.push(await rowIds())
    }
    assert.deepEqual(shown[3], shown[0])
    assert.equal(new Set([...shown[0], ...shown[2], ...shown[1]]).size, GOODS_ROWS)
    // The first request starts a new report, whose tag its reply gives; the pages after it (however
    // the table fetches them: the first reply holds only 20 rows) read that report by this tag and
    // never start another.
    const requests = await app.execute('return window.listRequests')
    const [api, request] = requests[0]
    assert.equal(api, 'task_result_goods.list')
    const { limit, rpttag, reset, offset } = request
    assert.deepEqual({ limit, rpttag, reset, offset }, { limit: 20, rpttag: '', reset: true, offset: undefined })
    assert.equal(request.filter.task_id, task.id)
    const firstReply = (await app.execute('return window.listReplies'))[0]
    assert.equal(firstReply.extra.reset, true, JSON.stringify(firstReply.extra))
    const firstTag = firstReply.extra.rpttag
    assert.match(firstTag, /^[0-9a-f]{32}$/)
    assert.equal(firstReply.data.length, 20)
    assert.ok(requests.length > 1, 'the rows after the first 20 are asked for')
    for (const [, later] of requests.slice(1)) {
      assert.ok(!later.reset, JSON.stringify(requests))
      assert.equal(later.rpttag, firstTag, JSON.stringify(requests))
    }

    // Selection, then a new query, which clears it and sends the report's tag back.
    await page.clickCss('[data-test=query-table] tbody tr:nth-child(1) .q-checkbox')
    await page.clickCss('[data-test=query-table] tbody tr:nth-child(3) .q-checkbox')
    await waitFor(async () => (await selectedCount()) === 2, { message: 'two selected rows' })
    const before = await requestCount()
    await clickLabel('查询')
    const second = await waitFor(
      async () => (await app.execute('return window.listRequests')).slice(before).find(([, r]) => r.reset),
      { message: 'the new query' },
    )
    await waitFor(async () => (await selectedCount()) === 0, { message: 'the selection to clear' })
    assert.equal(second[1].rpttag, firstTag)
    const tag = second[1].rpttag

    // Export every row: a file name is typed into the save dialog, which then closes.
    await page.clickCss('[data-test=query-table-export]')
    await clickText('[data-test=query-table-export-all]', '导出所有数据')
    const dialog = await waitFor(() => x11.find((w) => w.title === '导出数据'), { message: 'the save dialog' })
    await x11.type(dialog.id, 'export.csv')
    await waitFor(async () => !(await x11.find((w) => w.id === dialog.id)), { message: 'the save dialog to close' })
    await page.noticeShown('导出成功', 1)
    const file = join(exportDir, 'export.csv')
    assert.ok(existsSync(file))
    const bytes = readFileSync(file)

    // The file as it must read, written out line by line: the collector's row i of page 1, with the
    // task name quoted. Only the creation time and the row id are the program's own; they are taken
    // from the line and checked for their form, and the ids against the report the program holds.
    const content = bytes.toString('utf8')
    assert.ok(content.endsWith('\n'), 'the file ends with a line break')
    assert.ok(!content.includes('\r'), 'lines end in LF alone')
    const [header, ...lines] = content.slice(0, -1).split('\n')
    assert.equal(header, LABELS)
    assert.equal(lines.length, GOODS_ROWS)
    const seen = new Map()
    for (const line of lines) {
      const m = /^(\d+),(.*),(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),([0-9a-f]{32})$/.exec(line)
      assert.ok(m, line)
      const i = Number(m[1]) - 1001000
      assert.ok(i >= 1 && i <= GOODS_ROWS && !seen.has(i), line)
      seen.set(i, m[4])
      assert.equal(
        line,
        `${1001000 + i},淘宝,测试商品 第1页 第${i}件,,,,https://img.example.com/${1001000 + i}.jpg,` +
          `https://item.taobao.com/item.htm?id=${1001000 + i},${100 + i}.5,${100 + i}.5,${100 * i}+人付款,浙江 杭州,` +
          `测试店铺${i},shop${i},测试店铺${i},https://shop${i}.taobao.com,1,"导出测试,""41""行",茶叶,,${m[3]},${m[4]}`,
      )
    }
    // The ids are those of the task's stored rows (one request large enough for all of them).
    const report = await call('LocalApiCommonQueryList', 'task_result_goods.list', {
      rpttag: tag,
      offset: 0,
      limit: 100,
    })
    assert.equal(report.errcode, 0, JSON.stringify(report))
    assert.deepEqual(report.data.map((r) => r.id).sort(), [...seen.values()].sort())
    assert.ok(!bytes.subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf])), 'no byte-order mark')
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
    rmSync(exportDir, { recursive: true, force: true })
  }
})
