import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { h } from 'vue'
import { Loading, Notify, QLayout, QPageContainer, Quasar } from 'quasar'

const replace = vi.fn()
vi.mock('vue-router', () => ({ useRouter: () => ({ replace }) }))
vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiCommonQueryList: vi.fn(),
  LocalApiGet: vi.fn(),
  LocalApiDel: vi.fn(),
  ExecSearchTaskEnqueue: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { default: GoodsTaskPage } = await import('../src/pages/GoodsTaskPage.vue')
const { default: ItemTaskPage } = await import('../src/pages/ItemTaskPage.vue')
const { default: GoodsTaskDetailDialog } = await import('../src/components/GoodsTaskDetailDialog.vue')
const { default: ItemTaskDetailDialog } = await import('../src/components/ItemTaskDetailDialog.vue')
const { default: QueryTable } = await import('../src/components/QueryTable.vue')
const { useMainStore } = await import('../src/stores/main')

const COLUMNS = [
  { label: '任务名称', field: 'name', name: 'name', align: 'left' },
  { label: '任务ID', field: 'id', name: 'id', align: 'left' },
]

// One clock for the pages and the expectations, a second before midnight: "today" cannot move between
// what a page shows and what a test expects of it.
const NOW = new Date(2026, 11, 13, 23, 59, 59)

let requests
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  vi.clearAllMocks()
  document.body.innerHTML = ''
  Notify.create = vi.fn(() => () => {})
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
  requests = []
  const rows = Array.from({ length: 3 }, (_, i) => ({ rptid: i + 1, id: `t${i + 1}`, name: `任务${i + 1}` }))
  bridge.LocalApiCommonQueryList.mockImplementation(async (api, request) => {
    requests.push([api, request])
    return { errcode: 0, data: rows, extra: { reset: true, rpttag: 'r1', rptcount: rows.length, limit: 20, columns: COLUMNS } }
  })
})

// A page inside the layout that q-page needs.
function mountPage(component, props) {
  const pinia = createPinia()
  const Frame = {
    render: () => h(QLayout, null, () => h(QPageContainer, null, () => h(component, props))),
  }
  const wrapper = mount(Frame, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia] } })
  return { wrapper, store: useMainStore(pinia) }
}

const today = () => '2026-12-13'
afterEach(() => {
  vi.useRealTimers()
})
const names = (w) => w.findAll('tbody tr').map((tr) => tr.find('td').text())

describe('the goods and shop task pages', () => {
  it('loads nothing before "查询", then sends the whole filter of a shop page', async () => {
    const { wrapper, store } = mountPage(GoodsTaskPage, { type: 1, title: '店铺商品采集任务' })
    await flushPromises()
    expect(store.title).toBe('店铺商品采集任务')
    expect(bridge.LocalApiCommonQueryList).not.toHaveBeenCalled()
    expect(wrapper.find('[data-test=goods-filter-date]').element.value).toBe(`${today().replaceAll('-', '/')} - ${today().replaceAll('-', '/')}`)
    await wrapper.find('[data-test=goods-filter-shop-id]').setValue('shop9')
    await wrapper.find('[data-test=goods-filter-keywords]').setValue('茶')
    await wrapper.find('[data-test=goods-task-query]').trigger('click')
    await flushPromises()
    expect(requests[0]).toEqual([
      'goods_task.list',
      {
        filter: {
          type: 1,
          platforms: [],
          states: [],
          run_states: [],
          fetch_skus: [],
          fetch_sku_states: [],
          keywords: '茶',
          name: '',
          id: '',
          search_url: '',
          shop_id: 'shop9',
          created_begin: today(),
          created_end: today(),
        },
        limit: 20,
        rpttag: '',
        reset: true,
      },
    ])
    expect(wrapper.findAll('thead th').map((th) => th.text())).toEqual(['任务名称', '任务ID', '操作'])
  })

  it('has no shop id on the goods page, and "结果" opens the task\'s goods results', async () => {
    const { wrapper } = mountPage(GoodsTaskPage, { type: 0, title: '商品采集任务' })
    expect(wrapper.find('[data-test=goods-filter-shop-id]').exists()).toBe(false)
    await wrapper.find('[data-test=goods-task-query]').trigger('click')
    await flushPromises()
    expect(requests[0][1].filter.shop_id).toBe('')
    await wrapper.findAll('[data-test=goods-row-result]')[1].trigger('click')
    expect(replace).toHaveBeenCalledWith({
      path: '/task_result_goods',
      query: { autoload: 1, clear_date: 1, task_name: '任务2', task_id: 't2' },
    })
  })

  it('replaces the row the dialog reports and drops a deleted task\'s row', async () => {
    const { wrapper } = mountPage(GoodsTaskPage, { type: 0, title: '商品采集任务' })
    await wrapper.find('[data-test=goods-task-query]').trigger('click')
    await flushPromises()
    const dialog = wrapper.findComponent(GoodsTaskDetailDialog)
    dialog.vm.$emit('changed', { rowIndex: 1 }, { id: 't2', name: '改名' })
    await flushPromises()
    expect(names(wrapper)).toEqual(['任务1', '改名', '任务3'])
    dialog.vm.$emit('changed', { rowIndex: 0, id: 't1' }, {})
    await flushPromises()
    expect(names(wrapper)).toEqual(['改名', '任务3'])
    dialog.vm.$emit('changed', { rowIndex: -1 }, {})
    await flushPromises()
    expect(names(wrapper)).toEqual(['改名', '任务3'])
  })
})

describe('the SKU and review task pages', () => {
  it.each([
    ['sku', 'sku_task.list', '/sku_task_result'],
    ['comment', 'comment_task.list', '/comment_task_result'],
  ])('a %s page lists %s and links to %s', async (kind, api, results) => {
    const { wrapper, store } = mountPage(ItemTaskPage, { kind, title: '标题' })
    expect(store.title).toBe('标题')
    await wrapper.find('[data-test=item-filter-item-url]').setValue('https://item.jd.com/1.html')
    await wrapper.find('[data-test=item-task-query]').trigger('click')
    await flushPromises()
    expect(requests[0][0]).toBe(api)
    expect(requests[0][1].filter).toEqual({
      platforms: [],
      run_states: [],
      name: '',
      id: '',
      item_url: 'https://item.jd.com/1.html',
      created_begin: today(),
      created_end: today(),
    })
    await wrapper.find('[data-test=item-row-result]').trigger('click')
    expect(replace).toHaveBeenCalledWith({
      path: results,
      query: { autoload: 1, clear_date: 1, task_name: '任务1', task_id: 't1' },
    })
    wrapper.findComponent(ItemTaskDetailDialog).vm.$emit('changed', { rowIndex: 2, id: 't3' }, {})
    await flushPromises()
    expect(names(wrapper)).toEqual(['任务1', '任务2'])
  })

  it('opens the dialog with the row on "详情"', async () => {
    bridge.LocalApiGet.mockResolvedValue({ errcode: 0, data: { id: 't1', name: '任务1', platform: 'jd', run_state: 0, item_url_maps: [] } })
    const { wrapper } = mountPage(ItemTaskPage, { kind: 'comment', title: '评价采集任务' })
    await wrapper.find('[data-test=item-task-query]').trigger('click')
    await flushPromises()
    await wrapper.find('[data-test=item-row-detail]').trigger('click')
    await flushPromises()
    expect(bridge.LocalApiGet).toHaveBeenCalledWith('comment_task.get', 't1')
    expect(document.querySelector('[data-test=item-task-name]').value).toBe('任务1')
  })
})

describe('the routes of the task pages', () => {
  it('give each list a page of its own, so that moving between them starts afresh', async () => {
    const { mainPages } = await import('../src/router/routes')
    const pageOf = async (path) => (await mainPages.find((p) => p.path === path).component()).default
    const [goods, shop, sku, comment] = await Promise.all(['goods_task', 'shop_task', 'sku_task', 'comment_task'].map(pageOf))
    expect(new Set([goods, shop, sku, comment]).size).toBe(4)
    for (const [component, title, test] of [
      [shop, '店铺商品采集任务', 'goods-filter-shop-id'],
      [comment, '评价采集任务', 'item-filter-item-url'],
    ]) {
      const { wrapper, store } = mountPage(component, {})
      await flushPromises()
      expect(store.title).toBe(title)
      expect(wrapper.find(`[data-test=${test}]`).exists()).toBe(true)
      wrapper.unmount()
    }
  })
})

// A task row of a list as the list's report gives it, and the same task as its dialog's record (the
// task get): more keys, times with milliseconds.
const TIME_COLUMNS = [
  { label: '任务名称', field: 'name', name: 'name', align: 'left' },
  { label: '执行状态', field: 'run_state_name', name: 'run_state_name', align: 'left' },
  { label: '完成页数', field: 'finished_pages', name: 'finished_pages', align: 'left' },
  { label: '创建时间', field: 'created_at', name: 'created_at', align: 'left' },
  { label: '修改时间', field: 'updated_at', name: 'updated_at', align: 'left' },
  { label: '执行时间', field: 'start_at', name: 'start_at', align: 'left' },
  { label: '完成时间', field: 'finished_at', name: 'finished_at', align: 'left' },
]
function listRow(i, more = {}) {
  return {
    rptid: i + 1,
    id: `t${i + 1}`,
    name: `任务${i + 1}`,
    run_state: 0,
    run_state_name: '等待执行',
    finished_pages: 0,
    created_at: '2026-12-13 09:30:11',
    updated_at: '2026-12-13 09:30:11.123456',
    start_at: null,
    finished_at: null,
    ...more,
  }
}
function taskRecord(i, more = {}) {
  const { rptid, ...row } = listRow(i)
  return {
    ...row,
    created_at: '2026-12-13 09:30:11.000',
    updated_at: '2026-12-13 09:30:11.123',
    type: 0,
    platform: 'taobao',
    keywords: '茶杯',
    search_url: 'https://s.taobao.com/search?q=茶杯',
    max_page: 3,
    ...more,
  }
}
const cells = (w, i) => w.findAll('tbody tr')[i].findAll('td').slice(0, TIME_COLUMNS.length).map((td) => td.text())

async function listPage(page, props, prefix) {
  const rows = [listRow(0), listRow(1), listRow(2)]
  bridge.LocalApiCommonQueryList.mockResolvedValue({
    errcode: 0,
    data: rows,
    extra: { reset: true, rpttag: 'r1', rptcount: rows.length, limit: 20, columns: TIME_COLUMNS },
  })
  const { wrapper } = mountPage(page, props)
  await wrapper.find(`[data-test=${prefix}-task-query]`).trigger('click')
  await flushPromises()
  return { wrapper, table: wrapper.findComponent(QueryTable) }
}

describe('a task row after its dialog changed the task', () => {
  it.each([
    // [case, record's times, row's times shown after]
    ['keeps its own texts for the same seconds', {},
      ['2026-12-13 09:30:11', '2026-12-13 09:30:11.123456', '', '']],
    ['takes changed times in its own form', {
      updated_at: '2026-12-13 10:00:00.250', start_at: '2026-12-13 10:00:00.000', finished_at: '2026-12-13 10:05:09.999',
    }, ['2026-12-13 09:30:11', '2026-12-13 10:00:00', '2026-12-13 10:00:00', '2026-12-13 10:05:09']],
    ['takes a time that is gone as null', { created_at: null }, ['', '2026-12-13 09:30:11.123456', '', '']],
  ])('%s', async (_, times, shown) => {
    for (const [page, props, prefix, Dialog] of [
      [GoodsTaskPage, { type: 0, title: '商品采集任务' }, 'goods', GoodsTaskDetailDialog],
      [ItemTaskPage, { kind: 'sku', title: 'SKU采集任务' }, 'item', ItemTaskDetailDialog],
    ]) {
      const { wrapper, table } = await listPage(page, props, prefix)
      const record = taskRecord(1, { name: '改名', run_state: 1, run_state_name: '正在执行', finished_pages: 2, ...times })
      wrapper.findComponent(Dialog).vm.$emit('changed', { rowIndex: 1 }, record)
      await flushPromises()
      expect(cells(wrapper, 1)).toEqual(['改名', '正在执行', '2', ...shown])
      // The row's own keys only, rptid among them; the rows around it as they were.
      const row = table.vm.pageRow(1)
      expect(Object.keys(row)).toEqual(Object.keys(listRow(1)))
      expect(row.rptid).toBe(2)
      expect(row.created_at).toBe(times.created_at === null ? null : '2026-12-13 09:30:11')
      expect([table.vm.pageRow(0), table.vm.pageRow(2)]).toEqual([listRow(0), listRow(2)])
      // The row shares nothing with the record it came from.
      record.name = '又改名'
      record.start_at = '2027-01-01 00:00:00.000'
      expect([row.name, table.vm.pageRow(1).name]).toEqual(['改名', '改名'])
      wrapper.unmount()
      document.body.innerHTML = ''
    }
  })

  it('follows the dialog\'s loads and presses, and not its edits', async () => {
    const opened = taskRecord(1)
    const started = taskRecord(1, {
      run_state: 1,
      run_state_name: '正在执行',
      updated_at: '2026-12-13 10:00:00.250',
      start_at: '2026-12-13 10:00:00.000',
    })
    bridge.LocalApiGet.mockResolvedValueOnce({ errcode: 0, data: opened }).mockResolvedValueOnce({ errcode: 0, data: started })
    bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: 0, data: 'queued' })
    const { wrapper, table } = await listPage(GoodsTaskPage, { type: 0, title: '商品采集任务' }, 'goods')
    const before = cells(wrapper, 1)
    await wrapper.findAll('[data-test=goods-row-detail]')[1].trigger('click')
    await flushPromises()
    expect(bridge.LocalApiGet).toHaveBeenCalledWith('goods_task.get', 't2')
    // Opening changes nothing the row shows.
    expect(cells(wrapper, 1)).toEqual(before)
    expect(table.vm.pageRow(1)).toEqual(listRow(1))

    document.querySelector('[data-test=goods-task-exec]').click()
    await flushPromises()
    expect(bridge.ExecSearchTaskEnqueue).toHaveBeenCalledTimes(1)
    expect(cells(wrapper, 1)).toEqual(['任务2', '正在执行', '0', '2026-12-13 09:30:11', '2026-12-13 10:00:00', '2026-12-13 10:00:00', ''])

    // Edits in the dialog stay there until a save.
    document.querySelector('[data-test=goods-task-edit]').click()
    await flushPromises()
    const name = document.querySelector('[data-test=goods-task-name]')
    name.value = '只在对话框里'
    name.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(name.value).toBe('只在对话框里')
    expect(table.vm.pageRow(1).name).toBe('任务2')
    expect(cells(wrapper, 1)[0]).toBe('任务2')
  })

  it('leaves a row of another task alone', async () => {
    const { wrapper, table } = await listPage(GoodsTaskPage, { type: 0, title: '商品采集任务' }, 'goods')
    wrapper.findComponent(GoodsTaskDetailDialog).vm.$emit('changed', { rowIndex: 0 }, taskRecord(1, { name: '改名' }))
    await flushPromises()
    expect(table.vm.pageRow(0)).toEqual(listRow(0))
  })
})

// The list may be queried again while a task's dialog stands open: the rows move, and the place the
// dialog was opened from may hold another task's row, or none.
describe('a task row after its dialog found the task gone', () => {
  const report = (rows) => ({
    errcode: 0,
    data: rows,
    extra: { reset: true, rpttag: 'r2', rptcount: rows.length, limit: 20, columns: TIME_COLUMNS },
  })
  const pages = [
    [GoodsTaskPage, { type: 0, title: '商品采集任务' }, 'goods', taskRecord(1)],
    [ItemTaskPage, { kind: 'sku', title: 'SKU采集任务' }, 'item', {
      ...taskRecord(1), platform: 'jd', item_url_maps: [{ id: 'i1', url: 'https://item.jd.com/1.html', state: 0 }],
    }],
  ]
  const click = async (test) => {
    document.querySelector(`[data-test=${test}]`).click()
    await flushPromises()
  }
  it.each([
    // [case, rows of the second query, how the dialog finds the task gone, rows shown after]
    ['deleted, a new task on top', [3, 0, 1, 2], 'delete', ['任务4', '任务1', '任务3']],
    ['deleted, no longer listed', [0, 2], 'delete', ['任务1', '任务3']],
    ['gone at a load, a new task on top', [3, 0, 1, 2], 'load', ['任务4', '任务1', '任务3']],
    ['gone at a load, no longer listed', [2, 0], 'load', ['任务3', '任务1']],
  ])('%s: the task\'s own row leaves the list', async (_, queried, how, shown) => {
    for (const [page, props, prefix, record] of pages) {
      bridge.LocalApiGet.mockResolvedValueOnce({ errcode: 0, data: record })
      bridge.LocalApiDel.mockResolvedValue({ errcode: 0 })
      const { wrapper } = await listPage(page, props, prefix)
      await wrapper.findAll(`[data-test=${prefix}-row-detail]`)[1].trigger('click')
      await flushPromises()
      expect(document.querySelector(`[data-test=${prefix}-task-id]`).value).toBe('t2')

      bridge.LocalApiCommonQueryList.mockResolvedValueOnce(report(queried.map((i) => listRow(i))))
      await wrapper.find(`[data-test=${prefix}-task-query]`).trigger('click')
      await flushPromises()
      expect(names(wrapper)).toEqual(queried.map((i) => `任务${i + 1}`))

      if (how === 'delete') {
        await click(`${prefix}-task-delete`)
        await click('confirm-ok')
        expect(bridge.LocalApiDel).toHaveBeenCalledWith(`${prefix === 'goods' ? 'goods' : 'sku'}_task.del`, 't2')
      } else {
        // "取消" after "编辑" loads the task again, and finds it deleted elsewhere.
        bridge.LocalApiGet.mockResolvedValueOnce({ errcode: 0, data: null })
        await click(`${prefix}-task-edit`)
        await click(`${prefix}-task-cancel`)
        expect(bridge.LocalApiGet).toHaveBeenCalledTimes(2)
      }
      expect(names(wrapper)).toEqual(shown)
      wrapper.unmount()
      document.body.innerHTML = ''
      vi.clearAllMocks()
    }
  })
})
