import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Loading, Notify, Quasar } from 'quasar'

const replace = vi.fn()
vi.mock('vue-router', () => ({ useRouter: () => ({ replace }) }))
vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiGet: vi.fn(),
  LocalApiAdd: vi.fn(),
  LocalApiSet: vi.fn(),
  LocalApiDel: vi.fn(),
  LocalApiClear: vi.fn(),
  ExecSearchTaskEnqueue: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { default: GoodsTaskDetailDialog } = await import('../src/components/GoodsTaskDetailDialog.vue')

let notices, errors
beforeEach(() => {
  // A reset, not a clear: replies queued for one test that it never took must not reach the next.
  vi.resetAllMocks()
  document.body.innerHTML = ''
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
  bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: 0 })
  bridge.LocalApiClear.mockResolvedValue({ errcode: 0 })
})

const el = (test) => document.querySelector(`[data-test=${test}]`)
const texts = (test) => [...document.querySelectorAll(`[data-test=${test}]`)].map((e) => e.textContent.trim())
async function click(test) {
  el(test).click()
  await flushPromises()
}

function stored(more = {}) {
  return {
    id: 'a'.repeat(32),
    type: 0,
    name: '茶杯任务',
    platform: 'taobao',
    keywords: '茶杯',
    sort_rule: 1,
    search_url: 'https://s.taobao.com/search?q=茶杯&sort=_sale',
    open_type: 0,
    max_page: 3,
    fetch_sku: 0,
    fetch_all: 0,
    fetch_page_sku: 0,
    state: 0,
    run_state: 0,
    run_state_name: '等待执行',
    finished_pages: 0,
    ...more,
  }
}

async function openDialog({ type = 0, id = '', record = {}, context = { rowIndex: 2 } } = {}) {
  const wrapper = mount(GoodsTaskDetailDialog, {
    attachTo: document.body,
    props: { type, title: type ? '店铺商品采集任务' : '商品采集任务' },
    global: { plugins: [[Quasar, {}]] },
  })
  await wrapper.vm.open(id, record, context)
  await flushPromises()
  return wrapper
}

async function openSaved(record) {
  bridge.LocalApiGet.mockResolvedValue({ errcode: 0, data: record })
  return openDialog({ id: record.id, record })
}

describe('a new goods task', () => {
  it.each([
    [{ name: '  ', platform: 'taobao' }, '任务名称不能为空'],
    [{ name: '任务' }, '电商平台不能为空'],
    [{ name: '任务', platform: 'taobao', search_url: 'https://s.taobao.com/search?q=x' }, '最大页码不能小于0'],
    [{ name: '任务', platform: 'taobao', search_url: 'https://s.taobao.com/search?q=x', max_page: 0 }, '最大页码不能小于0'],
  ])('%j is refused with %s', async (record, text) => {
    await openDialog({ record })
    await click('goods-task-save')
    expect(notices).toEqual([text])
    expect(bridge.LocalApiAdd).not.toHaveBeenCalled()
  })

  it('offers to build an empty search link, then saves on the second try', async () => {
    const w = await openDialog({ record: { name: ' 茶杯任务 ', platform: 'jd', keywords: ' 茶杯 ', sort_rule: 2, max_page: 2 } })
    await click('goods-task-save')
    expect(bridge.LocalApiAdd).not.toHaveBeenCalled()
    expect(el('confirm-dialog').textContent).toContain('搜索链接为空，是否自动生成搜索链接？')
    await click('confirm-ok')
    expect(el('goods-task-search-url').value).toBe(
      'https://search.jd.com/Search?keyword=茶杯&psort=&start_price=&end_price=&filters=&services=',
    )
    const answer = stored({ platform: 'jd', search_url: el('goods-task-search-url').value })
    bridge.LocalApiAdd.mockResolvedValue({ errcode: 0, data: answer })
    await click('goods-task-save')
    const [api, fields, data, returnData] = bridge.LocalApiAdd.mock.calls[0]
    expect([api, returnData]).toEqual(['goods_task.add', true])
    expect(fields).toEqual([
      'type', 'name', 'platform', 'sort_rule', 'open_type', 'keywords', 'search_url', 'max_page', 'remark',
      'shop_id', 'fetch_sku', 'fetch_page_sku', 'fetch_all', 'start_price', 'end_price', 'filters', 'services',
    ])
    expect(data).toMatchObject({ type: 0, name: '茶杯任务', keywords: '茶杯', platform: 'jd', max_page: 2 })
    expect(w.emitted('changed')).toEqual([[{ rowIndex: 2 }, answer]])
    // The dialog stays open on the saved task.
    expect(el('goods-task-id').value).toBe(answer.id)
    expect(el('goods-task-save')).toBeNull()
    expect(el('goods-task-edit')).not.toBeNull()
  })

  it('keeps editing when the program refuses the save', async () => {
    bridge.LocalApiAdd.mockResolvedValue({ errcode: -1, errmsg: '任务名称已经存在' })
    await openDialog({ record: { name: '任务', platform: 'taobao', search_url: 'https://s.taobao.com/search?q=x', max_page: 1 } })
    await click('goods-task-save')
    expect(errors).toEqual(['任务名称已经存在'])
    expect(el('goods-task-save')).not.toBeNull()
    expect(Loading.hide).toHaveBeenCalled()
  })
})

describe('a saved goods task', () => {
  it('closes with "数据不存在" when the task is gone', async () => {
    bridge.LocalApiGet.mockResolvedValue({ errcode: 0, data: null })
    const w = await openDialog({ id: 'gone', record: { id: 'gone' } })
    expect(errors).toEqual(['数据不存在'])
    expect(w.emitted('changed')).toEqual([[{ rowIndex: 2 }, {}]])
    expect(el('goods-task-dialog')).toBeNull()
  })

  it('shows the run state badge in its colour', async () => {
    await openSaved(stored({ run_state: 2, run_state_name: '执行失败' }))
    expect(el('goods-task-badge').textContent.trim()).toBe('执行失败')
    expect(el('goods-task-badge').className).toContain('bg-red')
  })

  it('starts page 1 with the unchanged link', async () => {
    const record = stored()
    await openSaved(record)
    expect(texts('goods-task-exec')).toEqual(['执行任务'])
    await click('goods-task-exec')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledWith(record, 'taobao', 0, 1, record.search_url)
    expect(notices).toEqual(['成功加入执行队列，等待执行结果'])
  })

  it('continues a shop task with the next page', async () => {
    const record = stored({ type: 1, platform: 'tmall', finished_pages: 2, search_url: 'https://x.tmall.com/search.htm?keyword=a' })
    bridge.LocalApiGet.mockResolvedValue({ errcode: 0, data: record })
    await openDialog({ type: 1, id: record.id })
    await click('goods-task-exec')
    await click('goods-task-choice-0')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledWith(record, 'tmall', 1, 3, `${record.search_url}&pageNo=3`)
  })

  it('re-runs from the first page without a clear of its own, so a refused request keeps the results', async () => {
    const record = stored({ finished_pages: 3 })
    await openSaved(record)
    expect(texts('goods-task-exec')).toEqual(['重新执行任务'])
    await click('goods-task-exec')
    expect(el('confirm-dialog').textContent).toContain('重新执行任务会清掉之前的结果，确认执行？')
    bridge.ExecSearchTaskEnqueue.mockResolvedValueOnce({ errcode: -1, errmsg: '浏览器插件服务还未启动或未连接' })
    await click('confirm-ok')
    expect(errors).toEqual(['浏览器插件服务还未启动或未连接'])
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledWith(record, 'taobao', 0, 0, '')

    await click('goods-task-exec')
    await click('confirm-ok')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenLastCalledWith(record, 'taobao', 0, 0, '')
    expect(notices).toEqual(['成功加入执行队列，等待执行结果'])
    // The collector's first page of the new run replaces the results as it is stored.
    expect(bridge.LocalApiClear).not.toHaveBeenCalled()
  })

  it('goes to the task\'s goods results to collect SKUs', async () => {
    const record = stored({ finished_pages: 3, fetch_sku: 1 })
    await openSaved(record)
    await click('goods-task-exec')
    await click('goods-task-choice-2')
    expect(notices).toEqual(['将跳转到任务结果页面，手工选择商品采集'])
    expect(replace).toHaveBeenCalledWith({
      path: '/task_result_goods',
      query: { autoload: 1, clear_date: 1, task_name: '茶杯任务', task_id: record.id, sku_state_indexs: [0] },
      force: true,
    })
  })

  it('shows the queueing failure', async () => {
    bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: -1, errmsg: '浏览器插件服务还未启动或未连接' })
    await openSaved(stored())
    await click('goods-task-exec')
    expect(errors).toEqual(['浏览器插件服务还未启动或未连接'])
    expect(notices).toEqual([])
  })

  it('deletes after confirmation and reports an empty record', async () => {
    bridge.LocalApiDel.mockResolvedValue({ errcode: 0 })
    const record = stored()
    const w = await openSaved(record)
    await click('goods-task-delete')
    expect(el('confirm-dialog').textContent).toContain('任务结果数据也会被删除，确定删除当前任务？')
    await click('confirm-ok')
    expect(bridge.LocalApiDel).toHaveBeenCalledWith('goods_task.del', record.id)
    expect(w.emitted('changed').at(-1)).toEqual([{ rowIndex: 2 }, {}])
    expect(el('goods-task-dialog')).toBeNull()
  })

  it('edits, and a cancel loads the task again', async () => {
    const record = stored()
    await openSaved(record)
    await click('goods-task-edit')
    const name = el('goods-task-name')
    name.value = '改名'
    name.dispatchEvent(new Event('input'))
    await click('goods-task-cancel')
    expect(bridge.LocalApiGet).toHaveBeenCalledTimes(2)
    expect(el('goods-task-name').value).toBe('茶杯任务')

    await click('goods-task-edit')
    bridge.LocalApiSet.mockResolvedValue({ errcode: 0, data: { ...record, remark: '备注' } })
    await click('goods-task-save')
    expect(bridge.LocalApiSet.mock.calls[0].slice(0, 2)).toEqual(['goods_task.set', record.id])
    expect(bridge.LocalApiSet.mock.calls[0][4]).toBe(true)
  })
})

// The choices the execution button offers now: its own label, or the items of its menu.
async function choicesShown() {
  if (!el('goods-task-exec').classList.contains('q-btn-dropdown')) return texts('goods-task-exec')
  await click('goods-task-exec')
  return [...document.querySelectorAll('[data-test^=goods-task-choice-]')].map((e) => e.textContent.trim())
}

// A dialog left open while the collector works shows an old record: after a press that queued (or
// tried to queue) a page request it loads the task again, so the badge, the pages and the choices show
// what is true now.
describe('a goods task dialog after a press that queues', () => {
  const started = { finished_pages: 1, fetch_sku: 1, run_state: 1, run_state_name: '正在执行' }
  it.each([
    // [case, record when opened, presses, enqueue reply, record loaded after, choices after]
    ['start', {}, ['goods-task-exec'], { errcode: 0 }, started, ['继续执行任务', '重新执行任务', '执行采集SKU']],
    ['continue', { finished_pages: 1 }, ['goods-task-exec', 'goods-task-choice-0'], { errcode: 0 },
      { finished_pages: 3, run_state: 3, run_state_name: '执行成功' }, ['重新执行任务']],
    ['confirmed re-run', { finished_pages: 3 }, ['goods-task-exec', 'confirm-ok'], { errcode: 0 },
      { finished_pages: 0, run_state: 1, run_state_name: '正在执行' }, ['执行任务']],
    ['refused start', {}, ['goods-task-exec'], { errcode: -1, errmsg: '浏览器插件服务还未启动或未连接' },
      started, ['继续执行任务', '重新执行任务', '执行采集SKU']],
    ['refused re-run', { finished_pages: 3 }, ['goods-task-exec', 'confirm-ok'],
      { errcode: -1, errmsg: '队列中的任务过多，过会儿重试' }, { finished_pages: 2 }, ['继续执行任务', '重新执行任务']],
  ])('%s loads the task again', async (_, before, presses, reply, after, choices) => {
    const opened = stored(before)
    const now = stored(after)
    bridge.LocalApiGet.mockResolvedValueOnce({ errcode: 0, data: opened }).mockResolvedValueOnce({ errcode: 0, data: now })
    bridge.ExecSearchTaskEnqueue.mockResolvedValue(reply)
    const w = await openDialog({ id: opened.id, record: opened })
    for (const press of presses) await click(press)

    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(1)
    expect(bridge.LocalApiGet.mock.calls).toEqual([['goods_task.get', opened.id], ['goods_task.get', opened.id]])
    // Loaded after the request, behind the loading overlay.
    expect(bridge.LocalApiGet.mock.invocationCallOrder[1]).toBeGreaterThan(bridge.ExecSearchTaskEnqueue.mock.invocationCallOrder[0])
    expect(Loading.show).toHaveBeenLastCalledWith({ message: '正在载入数据' })
    expect(Loading.hide.mock.invocationCallOrder.at(-1)).toBeGreaterThan(Loading.show.mock.invocationCallOrder.at(-1))
    expect(w.emitted('changed').at(-1)).toEqual([{ rowIndex: 2 }, now])

    expect(el('goods-task-finished-pages').value).toBe(String(now.finished_pages))
    expect(el('goods-task-badge')?.textContent.trim()).toBe(now.run_state ? now.run_state_name : undefined)
    if (reply.errcode === 0) {
      expect([notices, errors]).toEqual([['成功加入执行队列，等待执行结果'], []])
    } else {
      expect([notices, errors]).toEqual([[], [reply.errmsg]])
    }
    expect(await choicesShown()).toEqual(choices)
  })

  it.each([
    ['a cancelled re-run', { finished_pages: 3 }, ['goods-task-exec', 'confirm-cancel']],
    ['the SKU collection', { finished_pages: 3, fetch_sku: 1 }, ['goods-task-exec', 'goods-task-choice-2']],
  ])('%s sends nothing and loads nothing', async (_, before, presses) => {
    await openSaved(stored(before))
    for (const press of presses) await click(press)
    expect(bridge.ExecSearchTaskEnqueue).not.toHaveBeenCalled()
    expect(bridge.LocalApiGet).toHaveBeenCalledTimes(1)
  })
})

// The program answers an accepted request with what it came to; a press that queued nothing says why.
describe('the notice of a goods task press', () => {
  it.each([
    // [case, record when opened, presses, enqueue reply, notice]
    ['a start, older program', {}, ['goods-task-exec'], { errcode: 0 }, '成功加入执行队列，等待执行结果'],
    ['a start queued', {}, ['goods-task-exec'], { errcode: 0, data: 'queued' }, '成功加入执行队列，等待执行结果'],
    ['a start whose page is stored', {}, ['goods-task-exec'], { errcode: 0, data: 'stored' },
      '已经采集过，没有重复加入执行队列'],
    ['a continue whose page is stored', { finished_pages: 1 }, ['goods-task-exec', 'goods-task-choice-0'],
      { errcode: 0, data: 'stored' }, '已经采集过，没有重复加入执行队列'],
    ['a start already on its way', {}, ['goods-task-exec'], { errcode: 0, data: 'on_its_way' },
      '已在执行队列中或正在采集，没有重复加入执行队列'],
    ['a re-run taking the waiting request\'s place', { finished_pages: 3 }, ['goods-task-exec', 'confirm-ok'],
      { errcode: 0, data: 'queued' }, '成功加入执行队列，等待执行结果'],
    ['a re-run already with the collector', { finished_pages: 3 }, ['goods-task-exec', 'confirm-ok'],
      { errcode: 0, data: 'on_its_way' }, '已在执行队列中或正在采集，没有重复加入执行队列'],
  ])('%s', async (_, before, presses, reply, text) => {
    const record = stored(before)
    bridge.ExecSearchTaskEnqueue.mockResolvedValue(reply)
    await openSaved(record)
    for (const press of presses) await click(press)
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(1)
    expect([notices, errors]).toEqual([[text], []])
    // Loaded again, sent or not.
    expect(bridge.LocalApiGet).toHaveBeenCalledTimes(2)
  })
})
