import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Loading, Notify, Quasar } from 'quasar'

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
const { default: ItemTaskDetailDialog } = await import('../src/components/ItemTaskDetailDialog.vue')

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
async function type(test, value) {
  el(test).value = value
  el(test).dispatchEvent(new Event('input'))
  await flushPromises()
}

const ID = 'b'.repeat(32)
function stored(states, more = {}) {
  return {
    id: ID,
    name: '链接任务',
    platform: 'jd',
    open_type: 0,
    run_state: 0,
    run_state_name: '等待执行',
    item_url_maps: states.map((state, i) => ({ id: `i${i + 1}`, url: `https://item.jd.com/${i + 1}.html`, state })),
    ...more,
  }
}

async function openDialog(kind, id = '', record = {}) {
  const wrapper = mount(ItemTaskDetailDialog, {
    attachTo: document.body,
    props: { kind, title: kind === 'sku' ? 'SKU采集任务' : '评价采集任务' },
    global: { plugins: [[Quasar, {}]] },
  })
  await wrapper.vm.open(id, record, { rowIndex: 0 })
  await flushPromises()
  return wrapper
}

async function openSaved(kind, record) {
  bridge.LocalApiGet.mockResolvedValue({ errcode: 0, data: record })
  return openDialog(kind, record.id, { id: record.id })
}

const queuedLinks = () => bridge.ExecSearchTaskEnqueue.mock.calls.map((c) => c[0].search_url)

describe('a new SKU or review task', () => {
  it.each([
    [{ name: ' ', platform: 'jd' }, 'https://item.jd.com/1.html', '任务名称不能为空'],
    [{ name: '任务' }, 'https://item.jd.com/1.html', '电商平台不能为空'],
    [{ name: '任务', platform: 'jd' }, '  \n \n', '商品链接不能为空'],
  ])('%j with links %j is refused', async (record, links, text) => {
    await openDialog('sku', '', record)
    await type('item-task-links', links)
    await click('item-task-save')
    expect(notices).toEqual([text])
    expect(bridge.LocalApiAdd).not.toHaveBeenCalled()
  })

  it('saves trimmed links without blank lines', async () => {
    const answer = stored([0, 0])
    bridge.LocalApiAdd.mockResolvedValue({ errcode: 0, data: answer })
    const w = await openDialog('comment', '', { name: ' 链接任务 ', platform: 'jd', open_type: 1, remark: '备注' })
    await type('item-task-links', ' https://item.jd.com/1.html \n\n  \nhttps://item.jd.com/2.html  \n')
    await click('item-task-save')
    expect(bridge.LocalApiAdd).toHaveBeenCalledWith(
      'comment_task.add',
      ['name', 'platform', 'item_urls', 'remark', 'open_type'],
      { name: '链接任务', platform: 'jd', item_urls: ['https://item.jd.com/1.html', 'https://item.jd.com/2.html'], remark: '备注', open_type: 1 },
      true,
    )
    expect(w.emitted('changed')).toEqual([[{ rowIndex: 0 }, answer]])
    expect(el('item-task-id').value).toBe(ID)
    expect(el('item-task-edit')).not.toBeNull()
  })
})

describe('a saved SKU or review task', () => {
  it('refuses to edit a SKU task that has run, and lets a review task be edited', async () => {
    await openSaved('sku', stored([1], { run_state: 3, run_state_name: '执行成功' }))
    await click('item-task-edit')
    expect(errors).toEqual(['执行过的任务不能再次修改'])
    expect(el('item-task-save')).toBeNull()
    document.body.innerHTML = ''
    await openSaved('comment', stored([0], { run_state: 3 }))
    await click('item-task-edit')
    expect(el('item-task-save')).not.toBeNull()
  })

  it('asks before a save that deletes the collected reviews', async () => {
    const record = stored([1, 0])
    await openSaved('comment', record)
    await click('item-task-edit')
    bridge.LocalApiSet.mockResolvedValue({ errcode: 0, data: stored([0, 0]) })
    await click('item-task-save')
    expect(bridge.LocalApiSet).not.toHaveBeenCalled()
    expect(el('confirm-dialog').textContent).toContain('已采集的评价数据将被全部删除')
    await click('confirm-ok')
    expect(bridge.LocalApiSet).toHaveBeenCalledWith(
      'comment_task.set',
      ID,
      ['name', 'platform', 'item_urls', 'remark', 'open_type'],
      expect.objectContaining({ item_urls: ['https://item.jd.com/1.html', 'https://item.jd.com/2.html'] }),
      true,
    )
  })

  it('continues with the links without results', async () => {
    await openSaved('sku', stored([1, 0, 0]))
    expect(texts('item-task-exec')[0]).toMatch(/^执行任务/)
    await click('item-task-exec')
    await click('item-task-choice-0')
    expect(bridge.LocalApiClear).not.toHaveBeenCalled()
    expect(bridge.ExecSearchTaskEnqueue.mock.calls.map((c) => c.slice(1))).toEqual([
      ['jd', 3, 0, ''],
      ['jd', 3, 0, ''],
    ])
    expect(bridge.ExecSearchTaskEnqueue.mock.calls[0][0]).toEqual({
      id: 'i2',
      task_id: ID,
      name: '链接任务',
      open_type: 0,
      search_url: 'https://item.jd.com/2.html?_qlfirst_=1',
    })
    expect(queuedLinks()).toEqual(['https://item.jd.com/2.html?_qlfirst_=1', 'https://item.jd.com/3.html?_qlfirst_=1'])
    expect(notices).toEqual(['成功加入执行队列，等待执行结果'])
  })

  it('re-runs every link of a review task, each request asking for its link\'s results to be replaced', async () => {
    await openSaved('comment', stored([1, 1]))
    expect(texts('item-task-exec')).toEqual(['重新执行任务'])
    await click('item-task-exec')
    await click('confirm-ok')
    expect(queuedLinks()).toEqual([
      'https://item.jd.com/1.html?_qltype_=comment#comment',
      'https://item.jd.com/2.html?_qltype_=comment#comment',
    ])
    expect(bridge.ExecSearchTaskEnqueue.mock.calls[0].slice(1)).toEqual(['jd', 4, 0, ''])
    expect(bridge.ExecSearchTaskEnqueue.mock.calls[0][0].qltype).toBe('comment')
    expect(bridge.ExecSearchTaskEnqueue.mock.calls.map((c) => c[0].clear_results)).toEqual([true, true])
    expect(bridge.LocalApiClear).not.toHaveBeenCalled()
  })

  it('closes on "退出", and a new task closes on "取消"', async () => {
    await openSaved('sku', stored([0]))
    await click('item-task-exit')
    await vi.waitFor(() => expect(el('item-task-dialog')).toBeNull())
    await openDialog('comment')
    await click('item-task-cancel')
    await vi.waitFor(() => expect(el('item-task-dialog')).toBeNull())
  })

  it('asks for no clear when it continues', async () => {
    await openSaved('sku', stored([1, 0]))
    await click('item-task-exec')
    await click('item-task-choice-0')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(1)
    expect(bridge.ExecSearchTaskEnqueue.mock.calls[0][0].clear_results).toBeUndefined()
  })

  it('deletes nothing itself when the re-run is refused', async () => {
    bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: -1, errmsg: '浏览器插件服务还未启动或未连接' })
    await openSaved('sku', stored([1, 1]))
    await click('item-task-exec')
    await click('confirm-ok')
    expect(errors).toEqual(['浏览器插件服务还未启动或未连接'])
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(1)
    expect(bridge.ExecSearchTaskEnqueue.mock.calls[0][0].clear_results).toBe(true)
    expect(bridge.LocalApiClear).not.toHaveBeenCalled()
  })

  it('stops at a full queue; the links before it stay queued', async () => {
    bridge.ExecSearchTaskEnqueue
      .mockResolvedValueOnce({ errcode: 0 })
      .mockResolvedValueOnce({ errcode: 0 })
      .mockResolvedValueOnce({ errcode: -1, errmsg: '队列中的任务过多，过会儿重试' })
    await openSaved('sku', stored([0, 0, 0, 0]))
    await click('item-task-exec')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(3)
    expect(errors).toEqual(['队列中的任务过多，过会儿重试'])
    expect(notices).toEqual([])
  })

  it('deletes after confirmation', async () => {
    bridge.LocalApiDel.mockResolvedValue({ errcode: 0 })
    const w = await openSaved('comment', stored([0]))
    await click('item-task-delete')
    await click('confirm-ok')
    expect(bridge.LocalApiDel).toHaveBeenCalledWith('comment_task.del', ID)
    expect(w.emitted('changed').at(-1)).toEqual([{ rowIndex: 0 }, {}])
    expect(el('item-task-dialog')).toBeNull()
  })
})

// The choices the execution button offers now: its own label, or the items of its menu.
async function choicesShown() {
  if (!el('item-task-exec').classList.contains('q-btn-dropdown')) return texts('item-task-exec')
  await click('item-task-exec')
  return [...document.querySelectorAll('[data-test^=item-task-choice-]')].map((e) => e.textContent.trim())
}

// A dialog left open while the collector works shows old item states: after a press that queued (or
// tried to queue) its links it loads the task again, so the badge and the choices show what is true now.
describe('a SKU or review task dialog after a press that queues', () => {
  const running = { run_state: 1, run_state_name: '正在执行' }
  const full = { errcode: -1, errmsg: '队列中的任务过多，过会儿重试' }
  it.each([
    // [case, kind, item states when opened, presses, enqueue replies, states loaded after, choices after]
    ['start', 'sku', [0, 0], ['item-task-exec'], [], [1, 0], ['继续执行任务', '重新执行任务']],
    ['continue', 'comment', [1, 0, 0], ['item-task-exec', 'item-task-choice-0'], [], [1, 1, 1], ['重新执行任务']],
    ['confirmed re-run', 'comment', [1, 1], ['item-task-exec', 'confirm-ok'], [], [0, 0], ['执行任务']],
    ['start refused at the second link', 'sku', [0, 0, 0], ['item-task-exec'], [{ errcode: 0 }, full], [1, 0, 0],
      ['继续执行任务', '重新执行任务']],
    ['refused re-run', 'sku', [1, 1], ['item-task-exec', 'confirm-ok'], [full], [1, 0], ['继续执行任务', '重新执行任务']],
  ])('%s (%s) loads the task again', async (_, kind, before, presses, replies, after, choices) => {
    const opened = stored(before)
    const now = stored(after, running)
    bridge.LocalApiGet.mockResolvedValueOnce({ errcode: 0, data: opened }).mockResolvedValueOnce({ errcode: 0, data: now })
    for (const reply of replies) bridge.ExecSearchTaskEnqueue.mockResolvedValueOnce(reply)
    const w = await openDialog(kind, ID, { id: ID })
    for (const press of presses) await click(press)

    const api = kind === 'sku' ? 'sku_task.get' : 'comment_task.get'
    expect(bridge.LocalApiGet.mock.calls).toEqual([[api, ID], [api, ID]])
    // Loaded once, after the last request, behind the loading overlay.
    expect(bridge.LocalApiGet.mock.invocationCallOrder[1]).toBeGreaterThan(bridge.ExecSearchTaskEnqueue.mock.invocationCallOrder.at(-1))
    expect(Loading.show).toHaveBeenLastCalledWith({ message: '正在载入数据' })
    expect(Loading.hide.mock.invocationCallOrder.at(-1)).toBeGreaterThan(Loading.show.mock.invocationCallOrder.at(-1))
    expect(w.emitted('changed').at(-1)).toEqual([{ rowIndex: 0 }, now])

    expect(el('item-task-badge').textContent.trim()).toBe('正在执行')
    const refusal = replies.find((r) => r.errcode !== 0)
    if (refusal) {
      expect([notices, errors]).toEqual([[], [refusal.errmsg]])
    } else {
      expect([notices, errors]).toEqual([['成功加入执行队列，等待执行结果'], []])
    }
    expect(await choicesShown()).toEqual(choices)
  })

  it('does not load again when the re-run is cancelled', async () => {
    await openSaved('sku', stored([1, 1]))
    await click('item-task-exec')
    expect(el('confirm-dialog')).not.toBeNull()
    await click('confirm-cancel')
    expect(bridge.ExecSearchTaskEnqueue).not.toHaveBeenCalled()
    expect(bridge.LocalApiGet).toHaveBeenCalledTimes(1)
  })
})

// The program answers each accepted request with what it came to; a press that queued none of its
// links says why, from all of them.
describe('the notice of a SKU or review task press', () => {
  const ok = (data) => ({ errcode: 0, data })
  const full = { errcode: -1, errmsg: '队列中的任务过多，过会儿重试' }
  it.each([
    // [case, enqueue replies (one per link), notices, errors]
    ['older program', [{ errcode: 0 }, { errcode: 0 }], ['成功加入执行队列，等待执行结果'], []],
    ['one queued among the others', [ok('stored'), ok('queued'), ok('on_its_way')], ['成功加入执行队列，等待执行结果'], []],
    ['every link stored', [ok('stored'), ok('stored')], ['已经采集过，没有重复加入执行队列'], []],
    ['every link on its way', [ok('on_its_way'), ok('on_its_way')], ['已在执行队列中或正在采集，没有重复加入执行队列'], []],
    ['stored and on its way', [ok('on_its_way'), ok('stored')], ['已经采集过或正在采集，没有重复加入执行队列'], []],
    ['a failure after a stored link', [ok('stored'), full], [], ['队列中的任务过多，过会儿重试']],
    ['a failure after a queued link', [ok('queued'), full], [], ['队列中的任务过多，过会儿重试']],
  ])('%s', async (_, replies, shown, failed) => {
    for (const reply of replies) bridge.ExecSearchTaskEnqueue.mockResolvedValueOnce(reply)
    await openSaved('sku', stored(replies.map(() => 0)))
    await click('item-task-exec')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(replies.length)
    expect([notices, errors]).toEqual([shown, failed])
    expect(bridge.LocalApiGet).toHaveBeenCalledTimes(2)
  })

  // The dialog holds what the list row gave it until a load gives the task: a press before that, or on
  // a task without links, has no link to send, and it says why instead of saying it queued.
  it.each([
    // [case, the load's reply, errors shown by the load, the press's notices and errors]
    ['a failed load', () => Promise.resolve({ errcode: -1, errmsg: 'database is locked' }), ['database is locked'],
      [[], ['database is locked']]],
    ['a load whose call broke', () => Promise.reject(new Error('bridge call failed')), ['bridge call failed'],
      [[], ['bridge call failed']]],
    ['a task without links', () => Promise.resolve({ errcode: 0, data: stored([]) }), [], [['没有需要执行的商品链接'], []]],
  ])('after %s a press queues nothing and says why', async (_, reply, loadErrors, press) => {
    // The load after the press gives the task, as a load tried again may.
    bridge.LocalApiGet.mockImplementationOnce(reply).mockResolvedValue({ errcode: 0, data: stored([0]) })
    await openDialog('sku', ID, { id: ID, name: '链接任务', platform: 'jd', run_state: 0 })
    expect([notices, errors]).toEqual([[], loadErrors])
    errors.length = 0
    await click('item-task-exec')
    expect(bridge.ExecSearchTaskEnqueue).not.toHaveBeenCalled()
    expect([notices, errors]).toEqual(press)
    expect(bridge.LocalApiGet).toHaveBeenCalledTimes(2)
  })

  it('tells a confirmed re-run whose links are all on their way', async () => {
    bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: 0, data: 'on_its_way' })
    await openSaved('comment', stored([1, 1]))
    await click('item-task-exec')
    await click('confirm-ok')
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(2)
    expect(notices).toEqual(['已在执行队列中或正在采集，没有重复加入执行队列'])
  })
})
