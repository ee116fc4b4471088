import { beforeEach, describe, expect, it, vi } from 'vitest'
import { Loading, Notify } from 'quasar'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiCommonQueryList: vi.fn(),
  ShowSaveFileDialog: vi.fn(),
  WriteTextFile: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { createQueryPager, exportFileName, pageRequest, pageSlice } = await import('../src/utils/queryPager')

// A stand-in for the program's list: a report of `count` rows that answers every row from the offset on.
function fakeList(count, { columns = [{ label: '名称', field: 'name', name: 'name', align: 'left' }] } = {}) {
  const list = { tag: 'tag1', count, requests: [], failNext: null }
  const all = Array.from({ length: count }, (_, i) => ({ rptid: i + 1, id: `r${i + 1}`, name: `第${i + 1}行` }))
  bridge.LocalApiCommonQueryList.mockImplementation(async (api, request) => {
    list.requests.push({ api, request })
    if (list.failNext) {
      const errmsg = list.failNext
      list.failNext = null
      return { errcode: -1, errmsg }
    }
    const reset = request.reset === true || !request.rpttag
    const offset = reset ? 0 : request.offset
    return {
      errcode: 0,
      data: all.slice(offset),
      extra: { reset, offset, rpttag: list.tag, rptcount: list.count, limit: request.limit || 20, columns },
    }
  })
  return list
}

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

  it('sends the filter only with a new report, and the offset of a further page', () => {
    const body = { filter: { type: 0 } }
    expect(pageRequest({ reset: true, pageIndex: 2, pageSize: 20, rptTag: '', body })).toEqual({
      filter: { type: 0 },
      limit: 20,
      rpttag: '',
      reset: true,
    })
    expect(pageRequest({ reset: false, pageIndex: 2, pageSize: 20, rptTag: 't', body })).toEqual({
      limit: 20,
      rpttag: 't',
      offset: 40,
    })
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
  it('takes the whole report from the first reply and asks nothing for cached pages', async () => {
    const list = fakeList(41)
    const filter = { type: 0, name: '' }
    const pager = createQueryPager({ api: () => 'goods_task.list', body: () => ({ filter }) })
    await pager.loadPageData(true)
    expect(list.requests).toEqual([
      { api: 'goods_task.list', request: { filter, limit: 20, rpttag: '', reset: true } },
    ])
    expect(pager.rptTag).toBe('tag1')
    expect(pager.pageSize).toBe(20)
    expect(pager.allDatas).toHaveLength(41)
    expect(pager.columns.map((c) => c.field)).toEqual(['name'])

    await pager.loadPageData(false, 1)
    await pager.loadPageData(false, 2)
    expect(list.requests).toHaveLength(1)
    expect(pager.getPageDatas(2).map((r) => r.rptid)).toEqual([41])

    // A forced page is asked again, with the report's tag, and stored at its offset.
    await pager.loadPageData(false, 1, true)
    expect(list.requests[1].request).toEqual({ limit: 20, rpttag: 'tag1', offset: 20 })
    expect(pager.allDatas).toHaveLength(41)
    expect(pager.allDatas[20].rptid).toBe(21)

    // The next new report sends the tag back with the filter.
    await pager.loadPageData(true)
    expect(list.requests[2].request).toEqual({ filter, limit: 20, rpttag: 'tag1', reset: true })
  })

  it('requests a page that is not cached and stores its rows at the reply offset', async () => {
    const list = fakeList(41)
    const pager = createQueryPager({ api: () => 'sku_task.list' })
    await pager.loadPageData(true)
    pager.allDatas = pager.allDatas.slice(0, 20)
    await pager.loadPageData(false, 2)
    expect(list.requests[1].request).toEqual({ limit: 20, rpttag: 'tag1', offset: 40 })
    expect(pager.allDatas[40].rptid).toBe(41)
    expect(pager.allDatas[30]).toBeUndefined()
    expect(pager.getPageDatas(2)).toHaveLength(1)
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
    expect(pager.allDatas).toHaveLength(41)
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

  async function loadedPager(count) {
    fakeList(count, { columns })
    const pager = createQueryPager({ api: () => 'task_result_goods.list' })
    await pager.loadPageData(true)
    pager.allDatas = pager.allDatas.map((r, i) => ({ ...r, price: i + 0.5 }))
    return pager
  }

  it('names the file after the title and the local time', () => {
    expect(exportFileName('商品采集任务', now)).toBe('商品采集任务20240102030405.csv')
  })

  it('writes the page on show to the chosen file and says so', async () => {
    const pager = await loadedPager(41)
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/out.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await pager.doExport({ all: false, pageIndex: 2, title: '商品结果查询', now })
    expect(bridge.ShowSaveFileDialog).toHaveBeenCalledWith('商品结果查询20240102030405.csv', '导出数据')
    expect(bridge.WriteTextFile).toHaveBeenCalledWith('/tmp/out.csv', '名称,价格\n第41行,40.5\n')
    expect(notices).toEqual(['导出成功'])
    expect(errors).toEqual([])
    expect(Loading.hide).toHaveBeenCalled()
  })

  it('loads the pages not yet cached, in page order, before writing every row', async () => {
    const pager = await loadedPager(41)
    pager.allDatas = pager.allDatas.slice(0, 20)
    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/all.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await pager.doExport({ all: true, title: 't', now })
    const offsets = bridge.LocalApiCommonQueryList.mock.calls.slice(1).map(([, request]) => request.offset)
    expect(offsets).toEqual([20])
    const text = bridge.WriteTextFile.mock.calls[0][1]
    expect(text.split('\n')).toHaveLength(43)
    expect(text.startsWith('名称,价格\n第1行,0.5\n')).toBe(true)
    expect(text.endsWith('第41行,\n')).toBe(true)
    expect(Loading.show).toHaveBeenCalledWith({ message: '正在载入数据' })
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
    pager.allDatas = pager.allDatas.slice(0, 20)
    bridge.LocalApiCommonQueryList.mockResolvedValueOnce({ errcode: -1, errmsg: '数据库访问失败' })
    await pager.doExport({ all: true, title: 't', now })
    expect(bridge.ShowSaveFileDialog).not.toHaveBeenCalled()
    expect(errors).toEqual(['数据库访问失败'])
    expect(Loading.hide).toHaveBeenCalled()
  })
})
