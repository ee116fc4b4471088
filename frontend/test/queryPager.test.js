import { beforeEach, describe, expect, it, vi } from 'vitest'
import { Loading, Notify } from 'quasar'
import { isProxy } from 'vue'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiCommonQueryList: vi.fn(),
  ShowSaveFileDialog: vi.fn(),
  WriteTextFile: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { createQueryPager, exportFileName, firstPageRequest, listPosition, pageSlice, reportPosition, rowsRequest } =
  await import('../src/utils/queryPager')

// A stand-in for the program's list: a report of `count` rows that answers at most `limit` rows after
// the offset, or, with `all`, every row after it (as older builds of the program did). `rows` is the
// report table: it may hold fewer rows than `count` says.
function fakeList(count, { columns = [{ label: '名称', field: 'name', name: 'name', align: 'left' }], all = false, rows } = {}) {
  const list = { tag: 'tag1', count, requests: [], failNext: null }
  const table = rows ?? Array.from({ length: count }, (_, i) => ({ rptid: i + 1, id: `r${i + 1}`, name: `第${i + 1}行` }))
  bridge.LocalApiCommonQueryList.mockImplementation(async (api, request) => {
    list.requests.push({ api, request })
    if (list.failNext) {
      const errmsg = list.failNext
      list.failNext = null
      return { errcode: -1, errmsg }
    }
    const reset = request.reset === true || !request.rpttag
    const offset = reset ? 0 : request.offset
    const limit = request.limit || 20
    return {
      errcode: 0,
      data: all ? table.slice(offset) : table.slice(offset, offset + limit),
      extra: { reset, offset, rpttag: list.tag, rptcount: list.count, limit, columns },
    }
  })
  return list
}
const offsetsAsked = (list) => list.requests.filter((r) => !r.request.reset).map((r) => r.request.offset)
const rptids = (rows) => rows.map((r) => r.rptid)

let notices, errors
beforeEach(() => {
  vi.clearAllMocks()
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
})

describe('the paging arithmetic', () => {
  const rows = Array.from({ length: 41 }, (_, i) => i)

  it.each([
    [0, 20, 0, 20],
    [1, 20, 20, 40],
    [2, 1, 40, 41],
    [3, 0],
  ])('page %i of 41 rows at 20 a page holds %i rows', (page, count, first, end) => {
    const slice = pageSlice(rows, page, 20)
    expect(slice).toHaveLength(count)
    if (count) expect(slice).toEqual(rows.slice(first, end))
  })

  it('gives no rows for an empty cache and skips rows not loaded', () => {
    expect(pageSlice([], 0, 20)).toEqual([])
    const sparse = []
    sparse[20] = 'a'
    sparse[22] = 'b'
    expect(pageSlice(sparse, 1, 20)).toEqual(['a', 'b'])
    expect(pageSlice(sparse, 0, 20)).toEqual([])
  })

  it('sends the filter only with a new report, and the offset and limit of further rows', () => {
    const body = { filter: { type: 0 } }
    expect(firstPageRequest({ pageSize: 20, rptTag: '', body })).toEqual({
      filter: { type: 0 },
      limit: 20,
      rpttag: '',
      reset: true,
    })
    expect(rowsRequest({ rptTag: 't', offset: 40, limit: 100 })).toEqual({ limit: 100, rpttag: 't', offset: 40 })
  })

  // Removed list rows (report positions 3, 4 and 10) against list positions.
  it.each([
    [0, 0],
    [2, 2],
    [3, 5],
    [4, 6],
    [7, 9],
    [8, 11],
    [20, 23],
  ])('list position %i is report position %i once rows 3, 4 and 10 are removed', (list, report) => {
    const removed = [3, 4, 10]
    expect(reportPosition(removed, list)).toBe(report)
    expect(listPosition(removed, report)).toBe(list)
    expect(reportPosition([], list)).toBe(list)
  })

  it('gives no list position to a removed row', () => {
    expect(listPosition([3, 4, 10], 4)).toBe(-1)
    expect(listPosition([3, 4, 10], 10)).toBe(-1)
  })

  it.each([
    [41, 3],
    [40, 2],
    [1, 1],
    [0, 0],
  ])('a report of %i rows has %i pages', async (count, pages) => {
    fakeList(count)
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    expect(pager.pageCount).toBe(pages)
    expect(pager.totalCount).toBe(count)
  })
})

describe('loading pages', () => {
  it('asks for the first page only, then for a page not cached with the pages after it', async () => {
    const list = fakeList(250)
    const filter = { type: 0, name: '' }
    const pager = createQueryPager({ api: () => 'goods_task.list', body: () => ({ filter }) })
    await pager.loadPageData(true)
    expect(list.requests).toEqual([
      { api: 'goods_task.list', request: { filter, limit: 20, rpttag: '', reset: true } },
    ])
    expect(pager.rptTag).toBe('tag1')
    expect(pager.pageSize).toBe(20)
    expect(pager.pageCount).toBe(13)
    expect(rptids(pager.getPageDatas(0))).toEqual(Array.from({ length: 20 }, (_, i) => i + 1))
    expect(pager.getPageDatas(1)).toEqual([])

    // Page 3 brings pages 3 to 7 with it; those then ask nothing.
    await pager.loadPageData(false, 2)
    expect(list.requests[1]).toEqual({ api: 'goods_task.list', request: { limit: 100, rpttag: 'tag1', offset: 40 } })
    for (const page of [2, 6, 3, 0]) await pager.loadPageData(false, page)
    expect(list.requests).toHaveLength(2)
    expect(rptids(pager.getPageDatas(6))).toEqual(Array.from({ length: 20 }, (_, i) => 121 + i))

    // Page 2 is asked for from its first row; the last page holds the last ten rows.
    await pager.loadPageData(false, 1)
    await pager.loadPageData(false, 12)
    expect(offsetsAsked(list)).toEqual([40, 20, 240])
    expect(rptids(pager.getPageDatas(1))).toEqual(Array.from({ length: 20 }, (_, i) => 21 + i))
    expect(rptids(pager.getPageDatas(12))).toEqual(Array.from({ length: 10 }, (_, i) => 241 + i))

    // A forced page is asked again; the next new report sends the tag back with the filter.
    await pager.loadPageData(false, 1, true)
    expect(offsetsAsked(list)).toEqual([40, 20, 240, 20])
    await pager.loadPageData(true)
    expect(list.requests.at(-1).request).toEqual({ filter, limit: 20, rpttag: 'tag1', reset: true })
    expect(pager.getPageDatas(1)).toEqual([])
  })

  it('asks for a partly cached page from its first missing row', async () => {
    const list = fakeList(60)
    const pager = createQueryPager({ api: () => 'sku_task.list' })
    await pager.loadPageData(true)
    pager.allDatas.length = 10
    await pager.loadPageData(false, 0)
    expect(offsetsAsked(list)).toEqual([10])
    expect(rptids(pager.getPageDatas(0))).toEqual(Array.from({ length: 20 }, (_, i) => i + 1))
  })

  it('takes every row from a program that answers all rows after the offset', async () => {
    const list = fakeList(41, { all: true })
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    expect(pager.allDatas).toHaveLength(41)
    await pager.loadPageData(false, 1)
    await pager.loadPageData(false, 2)
    expect(list.requests).toHaveLength(1)
    expect(rptids(pager.getPageDatas(2))).toEqual([41])
  })

  it('keeps the rows as the reply gave them, not as reactive copies', async () => {
    fakeList(300)
    const pager = createQueryPager({ api: () => 'task_result_goods.list' })
    await pager.loadPageData(true)
    await pager.loadPageData(false, 5)
    const first = bridge.LocalApiCommonQueryList.mock.results[0].value
    const row = pager.getPageDatas(0)[0]
    expect(row).toBe((await first).data[0])
    for (const r of [row, pager.getPageDatas(5)[3]]) {
      expect(isProxy(r)).toBe(false)
    }
    expect(isProxy(pager.allDatas)).toBe(false)
  })

  it('asks for the page shown before any query by starting a report', async () => {
    const list = fakeList(45)
    const pager = createQueryPager({ api: () => 'goods_task.list', body: () => ({ filter: { a: 1 } }) })
    await pager.loadPageData(false, 1)
    expect(list.requests.map((r) => r.request)).toEqual([
      { filter: { a: 1 }, limit: 20, rpttag: '', reset: true },
      { limit: 100, rpttag: 'tag1', offset: 20 },
    ])
    expect(rptids(pager.getPageDatas(1))).toEqual(Array.from({ length: 20 }, (_, i) => 21 + i))
  })

  it('reads the rows after removed ones from where the report holds them', async () => {
    const list = fakeList(45)
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    // Two tasks of the first page deleted: the report still holds them until the next query.
    pager.removeRow(3)
    pager.removeRow(3)
    expect(pager.totalCount).toBe(43)
    expect(pager.pageCount).toBe(3)
    // The first page is filled up from the report row after the last one cached.
    await pager.loadPageData(false, 0)
    expect(offsetsAsked(list)).toEqual([20])
    await pager.loadPageData(false, 1)
    await pager.loadPageData(false, 2)
    expect(offsetsAsked(list)).toEqual([20])
    const shown = [0, 1, 2].flatMap((p) => rptids(pager.getPageDatas(p)))
    expect(shown).toEqual(Array.from({ length: 45 }, (_, i) => i + 1).filter((id) => id !== 4 && id !== 5))

    // One more removed after the rows were cached, then a forced page again: still no row twice.
    pager.removeRow(25)
    await pager.loadPageData(false, 1, true)
    expect(offsetsAsked(list).at(-1)).toBe(22)
    const again = [0, 1, 2].flatMap((p) => rptids(pager.getPageDatas(p)))
    expect(again).toEqual(shown.filter((id) => id !== 28))
    expect(new Set(again).size).toBe(again.length)
  })

  it('drops the rows of a page that arrive after a new report', async () => {
    fakeList(100)
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    let answerPage
    bridge.LocalApiCommonQueryList.mockImplementationOnce(
      () => new Promise((resolve) => (answerPage = resolve)),
    )
    const page = pager.loadPageData(false, 2)
    await pager.loadPageData(true)
    answerPage({
      errcode: 0,
      data: [{ rptid: 41, id: 'old' }],
      extra: { reset: false, offset: 40, rpttag: 'tag1', rptcount: 100, limit: 100 },
    })
    await page
    expect(pager.allDatas[40]).toBeUndefined()
  })

  it('replaces cache, counts, tag and columns with every new report', async () => {
    const list = fakeList(41)
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    list.count = 0
    list.tag = 'tag2'
    bridge.LocalApiCommonQueryList.mockResolvedValueOnce({
      errcode: 0,
      data: [],
      extra: { reset: true, offset: 0, rpttag: 'tag2', rptcount: 0, limit: 20, columns: null },
    })
    await pager.loadPageData(true)
    expect(pager.allDatas).toEqual([])
    expect(pager.totalCount).toBe(0)
    expect(pager.pageCount).toBe(0)
    expect(pager.rptTag).toBe('tag2')
    expect(pager.columns).toEqual([])
    expect(pager.getPageDatas(0)).toEqual([])
  })

  it('keeps the paging sound when a reply names no usable page size', async () => {
    bridge.LocalApiCommonQueryList.mockResolvedValue({
      errcode: 0,
      data: [{ id: 'a' }],
      extra: { reset: true, offset: 0, rpttag: 't', rptcount: 1, limit: 0 },
    })
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    expect(pager.pageSize).toBe(20)
    expect(pager.pageCount).toBe(1)
    expect(pager.columns).toEqual([])
  })

  it('fails with the program text and keeps what it had', async () => {
    const list = fakeList(41)
    const pager = createQueryPager({ api: () => 'goods_task.list' })
    await pager.loadPageData(true)
    list.failNext = 'no such table: _rt_tag1'
    await expect(pager.loadPageData(true)).rejects.toBe('no such table: _rt_tag1')
    expect(rptids(pager.getPageDatas(0))).toEqual(Array.from({ length: 20 }, (_, i) => i + 1))
    expect(pager.rptTag).toBe('tag1')
  })

  it('drops the answer of a query that a newer one overtook', async () => {
    const pending = []
    bridge.LocalApiCommonQueryList.mockImplementation(
      (api, request) => new Promise((resolve) => pending.push({ request, resolve })),
    )
    let filter = { name: 'old' }
    const pager = createQueryPager({ api: () => 'goods_task.list', body: () => ({ filter }) })
    const first = pager.loadPageData(true)
    filter = { name: 'new' }
    const second = pager.loadPageData(true)
    const reply = (tag, count) => ({
      errcode: 0,
      data: Array.from({ length: count }, (_, i) => ({ id: `${tag}${i}` })),
      extra: { reset: true, offset: 0, rpttag: tag, rptcount: count, limit: 20, columns: [] },
    })
    pending[1].resolve(reply('new', 2))
    await second
    pending[0].resolve(reply('old', 5))
    await first
    expect(pager.rptTag).toBe('new')
    expect(pager.allDatas.map((r) => r.id)).toEqual(['new0', 'new1'])
  })
})

describe('the export', () => {
  const columns = [
    { label: '名称', field: 'name' },
    { label: '价格', field: 'price' },
  ]
  const now = new Date(2024, 0, 2, 3, 4, 5)

  const priced = (count) =>
    Array.from({ length: count }, (_, i) => ({ rptid: i + 1, id: `r${i + 1}`, name: `第${i + 1}行`, price: i + 0.5 }))

  async function loadedPager(count, rows = priced(count)) {
    const list = fakeList(count, { columns, rows })
    const pager = createQueryPager({ api: () => 'task_result_goods.list' })
    await pager.loadPageData(true)
    return Object.assign(pager, { list })
  }

  it('names the file after the title and the local time', () => {
    expect(exportFileName('商品采集任务', now)).toBe('商品采集任务20240102030405.csv')
  })

  it('writes the page on show to the chosen file and says so', async () => {
    const pager = await loadedPager(41)
    await pager.loadPageData(false, 2)
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/out.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await pager.doExport({ all: false, pageIndex: 2, title: '商品结果查询', now })
    expect(bridge.ShowSaveFileDialog).toHaveBeenCalledWith('商品结果查询20240102030405.csv', '导出数据')
    expect(bridge.WriteTextFile).toHaveBeenCalledWith('/tmp/out.csv', '名称,价格\n第41行,40.5\n')
    expect(notices).toEqual(['导出成功'])
    expect(errors).toEqual([])
    expect(Loading.hide).toHaveBeenCalled()
  })

  it('loads the rows not yet cached in large chunks, in order, before writing every row', async () => {
    const pager = await loadedPager(12345)
    await pager.loadPageData(false, 251)
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/all.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await pager.doExport({ all: true, title: 't', now })
    // The chunks skip the rows that showing page 252 cached already (rows 5021 to 5120).
    expect(pager.list.requests.slice(2).map((r) => r.request)).toEqual([
      { limit: 5000, rpttag: 'tag1', offset: 20 },
      { limit: 5000, rpttag: 'tag1', offset: 5120 },
      { limit: 5000, rpttag: 'tag1', offset: 10120 },
    ])
    const lines = bridge.WriteTextFile.mock.calls[0][1].split('\n')
    expect(lines).toHaveLength(12347)
    expect(lines.slice(1, -1)).toEqual(priced(12345).map((r) => `${r.name},${r.price}`))
    expect(Loading.show).toHaveBeenCalledWith({ message: '正在载入数据' })
    expect(Loading.hide).toHaveBeenCalled()
  })

  it('writes what a report that ends early holds, without asking on and on', async () => {
    const pager = await loadedPager(30, priced(25))
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/short.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await pager.doExport({ all: true, title: 't', now })
    expect(pager.list.requests).toHaveLength(3)
    expect(bridge.WriteTextFile.mock.calls[0][1].split('\n')).toHaveLength(27)
    expect(notices).toEqual(['导出成功'])
  })

  it('writes only the header for an empty report', async () => {
    const pager = await loadedPager(0)
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/empty.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await pager.doExport({ all: true, title: 't', now })
    expect(bridge.WriteTextFile).toHaveBeenCalledWith('/tmp/empty.csv', '名称,价格\n')
  })

  it.each([
    ['cancelled', { errcode: 0, filePath: '' }],
    ['dialog failed', { errcode: -1, errmsg: 'no window', filePath: '' }],
  ])('writes and shows nothing when the dialog is %s', async (_, reply) => {
    const pager = await loadedPager(3)
    bridge.ShowSaveFileDialog.mockResolvedValue(reply)
    await pager.doExport({ all: true, title: 't', now })
    expect(bridge.WriteTextFile).not.toHaveBeenCalled()
    expect(notices).toEqual([])
    expect(errors).toEqual([])
  })

  it("shows the program's error of a failed write and not the success", async () => {
    const pager = await loadedPager(3)
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/x.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: -1, errmsg: 'write /tmp/x.csv: No space left on device' })
    await pager.doExport({ all: false, title: 't', now })
    expect(errors).toEqual(['write /tmp/x.csv: No space left on device'])
    expect(notices).toEqual([])
    expect(Loading.hide).toHaveBeenCalled()
  })

  it('stops at a page that fails to load and shows why', async () => {
    const pager = await loadedPager(41)
    bridge.LocalApiCommonQueryList.mockResolvedValueOnce({ errcode: -1, errmsg: '数据库访问失败' })
    await pager.doExport({ all: true, title: 't', now })
    expect(bridge.ShowSaveFileDialog).not.toHaveBeenCalled()
    expect(errors).toEqual(['数据库访问失败'])
    expect(Loading.hide).toHaveBeenCalled()
  })
})
