import { beforeEach, describe, expect, it, vi } from 'vitest'
import { Notify } from 'quasar'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiPatchGet: vi.fn(),
  ExecSearchTaskEnqueue: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { canCollectRowSku, collectRowSku, collectRowsSku } = await import('../src/utils/skuCollect')

let notices, errors
beforeEach(() => {
  vi.clearAllMocks()
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: 0 })
})

const row = (n, more = {}) => ({
  id: `g${n}`,
  task_id: 't1',
  platform: 'taobao',
  title: `商品${n}`,
  item_id: `${n}00`,
  auction_url: `https://item.taobao.com/item.htm?id=${n}00`,
  open_type: 1,
  sku_state: 0,
  sku_state_name: '未采集',
  ...more,
})

describe('collecting the SKUs of one goods row', () => {
  it('queues the row with the first-page marker when it has no SKU rows yet', async () => {
    bridge.LocalApiPatchGet.mockResolvedValue({ errcode: 0, data: { g1: false } })
    const mark = vi.fn()
    expect(await collectRowSku(row(1), mark)).toBe('queued')
    expect(bridge.LocalApiPatchGet).toHaveBeenCalledWith('task_result_goods.sku_state.patch_get', ['g1'])
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledWith(
      {
        id: 'g1',
        task_id: 't1',
        name: '商品1',
        open_type: 1,
        item_id: '100',
        search_url: 'https://item.taobao.com/item.htm?id=100&_qlfirst_=1',
      },
      'taobao',
      2,
      0,
      '',
    )
    expect(mark).not.toHaveBeenCalled()
    expect(notices).toEqual(['成功加入执行队列，等待执行结果'])
  })

  it('joins the marker with "?" to a link without a query', async () => {
    bridge.LocalApiPatchGet.mockResolvedValue({ errcode: 0, data: {} })
    await collectRowSku(row(2, { auction_url: 'https://detail.tmall.com/item/200' }))
    expect(bridge.ExecSearchTaskEnqueue.mock.calls[0][0].search_url).toBe('https://detail.tmall.com/item/200?_qlfirst_=1')
  })

  it('marks a row that has SKU rows by now and queues nothing', async () => {
    bridge.LocalApiPatchGet.mockResolvedValue({ errcode: 0, data: { g1: true } })
    const mark = vi.fn()
    expect(await collectRowSku(row(1), mark)).toBe('collected')
    expect(mark).toHaveBeenCalledWith({ ...row(1), sku_state: 1, sku_state_name: '已采集' })
    expect(bridge.ExecSearchTaskEnqueue).not.toHaveBeenCalled()
    expect(notices).toEqual(['已采集过'])
  })

  it.each([
    ['a failed lookup', { errcode: -1, errmsg: '数据库访问失败' }, { errcode: 0 }, '数据库访问失败'],
    ['a full queue', { errcode: 0, data: {} }, { errcode: -1, errmsg: '队列中的任务过多，过会儿重试' }, '队列中的任务过多，过会儿重试'],
  ])('shows %s', async (_, lookup, queued, text) => {
    bridge.LocalApiPatchGet.mockResolvedValue(lookup)
    bridge.ExecSearchTaskEnqueue.mockResolvedValue(queued)
    expect(await collectRowSku(row(1), vi.fn())).toBe('failed')
    expect(errors).toEqual([text])
    expect(notices).toEqual([])
  })

  it.each([
    // [enqueue reply, result, notice, row marked collected]
    [{ errcode: 0 }, 'queued', '成功加入执行队列，等待执行结果', false],
    [{ errcode: 0, data: 'queued' }, 'queued', '成功加入执行队列，等待执行结果', false],
    [{ errcode: 0, data: 'stored' }, 'collected', '已采集过', true],
    [{ errcode: 0, data: 'on_its_way' }, 'on_its_way', '已在执行队列中或正在采集，没有重复加入执行队列', false],
  ])('answers %j with %s', async (reply, result, text, marked) => {
    bridge.LocalApiPatchGet.mockResolvedValue({ errcode: 0, data: { g1: false } })
    bridge.ExecSearchTaskEnqueue.mockResolvedValue(reply)
    const mark = vi.fn()
    expect(await collectRowSku(row(1), mark)).toBe(result)
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(1)
    expect(mark.mock.calls).toEqual(marked ? [[{ ...row(1), sku_state: 1, sku_state_name: '已采集' }]] : [])
    expect([notices, errors]).toEqual([[text], []])
  })

  it('is offered for rows without SKU rows only', () => {
    expect([0, '0', 1, undefined].map((s) => canCollectRowSku({ sku_state: s }))).toEqual([true, true, false, true])
  })
})

describe('collecting the SKUs of selected goods rows', () => {
  it('queues the rows without SKU rows in selection order, links unchanged, without a lookup', async () => {
    const rows = [row(3), row(1, { sku_state: 1 }), row(2, { platform: 'jd', auction_url: 'https://item.jd.com/2.html' })]
    expect(await collectRowsSku(rows)).toBe(2)
    expect(bridge.LocalApiPatchGet).not.toHaveBeenCalled()
    expect(bridge.ExecSearchTaskEnqueue.mock.calls).toEqual([
      [
        { id: 'g3', task_id: 't1', name: '商品3', item_id: '300', search_url: 'https://item.taobao.com/item.htm?id=300', open_type: 1 },
        'taobao',
        2,
        0,
        '',
      ],
      [
        { id: 'g2', task_id: 't1', name: '商品2', item_id: '200', search_url: 'https://item.jd.com/2.html', open_type: 1 },
        'jd',
        2,
        0,
        '',
      ],
    ])
    expect(notices).toEqual(['成功加入执行队列，等待执行结果'])
  })

  it('tells when every selected row has its SKUs', async () => {
    expect(await collectRowsSku([row(1, { sku_state: 1 })])).toBe(0)
    expect(bridge.ExecSearchTaskEnqueue).not.toHaveBeenCalled()
    expect(notices).toEqual(['已经采集过的不会重复采集'])
  })

  it('stops at the first failure; the rows before it stay queued', async () => {
    bridge.ExecSearchTaskEnqueue
      .mockResolvedValueOnce({ errcode: 0 })
      .mockResolvedValueOnce({ errcode: -1, errmsg: '浏览器插件服务还未启动或未连接' })
    expect(await collectRowsSku([row(1), row(2), row(3)])).toBe(1)
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(2)
    expect(errors).toEqual(['浏览器插件服务还未启动或未连接'])
    expect(notices).toEqual([])
  })
})

describe('the notice of "批量采集SKU"', () => {
  const ok = (data) => ({ errcode: 0, data })
  it.each([
    // [enqueue replies (one per row), requests queued, notice]
    [[{ errcode: 0 }, { errcode: 0 }], 2, '成功加入执行队列，等待执行结果'],
    [[ok('stored'), ok('queued'), ok('on_its_way')], 1, '成功加入执行队列，等待执行结果'],
    [[ok('stored'), ok('stored')], 0, '已经采集过，没有重复加入执行队列'],
    [[ok('on_its_way'), ok('on_its_way'), ok('on_its_way')], 0, '已在执行队列中或正在采集，没有重复加入执行队列'],
    [[ok('stored'), ok('on_its_way')], 0, '已经采集过或正在采集，没有重复加入执行队列'],
  ])('%j → %i queued', async (replies, queued, text) => {
    for (const reply of replies) bridge.ExecSearchTaskEnqueue.mockResolvedValueOnce(reply)
    expect(await collectRowsSku(replies.map((_, i) => row(i + 1)))).toBe(queued)
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(replies.length)
    expect([notices, errors]).toEqual([[text], []])
  })

  it('counts only the queued requests before a failure, and shows the error alone', async () => {
    bridge.ExecSearchTaskEnqueue
      .mockResolvedValueOnce(ok('queued'))
      .mockResolvedValueOnce(ok('stored'))
      .mockResolvedValueOnce({ errcode: -1, errmsg: '浏览器插件服务还未启动或未连接' })
    expect(await collectRowsSku([row(1), row(2), row(3), row(4)])).toBe(1)
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(3)
    expect([notices, errors]).toEqual([[], ['浏览器插件服务还未启动或未连接']])
  })
})
