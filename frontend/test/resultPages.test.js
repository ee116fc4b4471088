import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { h } from 'vue'
import { Loading, Notify, QLayout, QPageContainer, Quasar } from 'quasar'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiCommonQueryList: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { useMainStore } = await import('../src/stores/main')
const { default: TaskResultGoodsSkuPage } = await import('../src/pages/TaskResultGoodsSkuPage.vue')
const { default: ItemTaskResultPage } = await import('../src/pages/ItemTaskResultPage.vue')
const { dateKeys, queryText, skuStateIndexes, todayRange } = await import('../src/utils/resultFilters')

// One clock for the pages and the expectations, a second before midnight: "today" cannot move between
// what a page shows and what a test expects of it.
const NOW = new Date(2026, 11, 13, 23, 59, 59)
const today = '2026-12-13'
let pinia

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  pinia = createPinia()
  setActivePinia(pinia)
  vi.clearAllMocks()
  document.body.innerHTML = ''
  Notify.create = vi.fn(() => () => {})
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
  bridge.LocalApiCommonQueryList.mockResolvedValue({
    errcode: 0,
    data: [],
    extra: { reset: true, offset: 0, rpttag: 't', rptcount: 0, limit: 20, columns: [] },
  })
})

// Mounts a page at a route, as the router would show it.
async function showPage(component, props, path, query = {}) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path, component, props }] })
  await router.push({ path, query })
  // Pages live in the main layout's page container.
  const App = { render: () => h(QLayout, () => h(QPageContainer, () => h(RouterView))) }
  const wrapper = mount(App, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia, router] } })
  await flushPromises()
  return wrapper
}

afterEach(() => {
  vi.useRealTimers()
})

const requests = () => bridge.LocalApiCommonQueryList.mock.calls.map(([api, request]) => ({ api, ...request }))

describe('the result pages', () => {
  it('open the SKU rows of one goods row from the route, without dates, and load at once', async () => {
    await showPage(TaskResultGoodsSkuPage, { taskType: 0, title: '商品SKU结果查询' }, '/task_result_goods_sku', {
      autoload: '1',
      clear_date: '1',
      trg_id: 'row-1',
      item_id: '1001',
    })
    expect(useMainStore().title).toBe('商品SKU结果查询')
    expect(requests()).toEqual([
      {
        api: 'task_result_goods_sku.list',
        limit: 20,
        rpttag: '',
        reset: true,
        filter: {
          task_type: 0,
          platforms: [],
          item_id: '1001',
          trg_id: 'row-1',
          shop_id: '',
          keywords: '',
          task_name: '',
          task_id: '',
          search_url: '',
        },
      },
    ])
  })

  it('load nothing before "查询" without autoload, then send today as the date range', async () => {
    const w = await showPage(
      TaskResultGoodsSkuPage,
      { taskType: 1, title: '店铺商品SKU结果查询' },
      '/shop_task_result_goods_sku',
      { task_name: '春茶', task_id: 'task-9' },
    )
    expect(bridge.LocalApiCommonQueryList).not.toHaveBeenCalled()
    await w.find('[data-test=result-shop-id]').setValue('shop7')
    await w.find('[data-test=result-query]').trigger('click')
    await flushPromises()
    const [request] = requests()
    expect(request.filter).toMatchObject({
      task_type: 1,
      task_name: '春茶',
      task_id: 'task-9',
      shop_id: 'shop7',
      created_begin: today,
      created_end: today,
    })
  })

  it('send no dates once the range is emptied with "清空"', async () => {
    const w = await showPage(ItemTaskResultPage, { kind: 'sku' }, '/sku')
    expect(w.find('[data-test=result-dates]').element.value).toBe('2026/12/13 - 2026/12/13')
    await w.find('[data-test=result-dates-open]').trigger('click')
    await vi.waitFor(() => expect(document.querySelector('[data-test=result-dates-clear]')).not.toBeNull())
    document.querySelector('[data-test=result-dates-clear]').click()
    await flushPromises()
    expect(w.find('[data-test=result-dates]').element.value).toBe('')
    await w.find('[data-test=result-query]').trigger('click')
    await flushPromises()
    expect(requests()[0].filter).toEqual({ platforms: [], task_name: '', task_id: '', item_url: '' })
  })

  it('have the field "店铺ID" only on the shop variant', async () => {
    const w = await showPage(TaskResultGoodsSkuPage, { taskType: 0 }, '/task_result_goods_sku')
    expect(w.find('[data-test=result-shop-id]').exists()).toBe(false)
    expect(useMainStore().title).toBe('商品SKU结果查询')
  })

  it.each([
    ['sku', 'sku_task_result.list', 'SKU结果查询'],
    ['comment', 'comment_task_result.list', '评价结果查询'],
  ])('of %s tasks send their own list with the task from the route', async (kind, api, title) => {
    const w = await showPage(ItemTaskResultPage, { kind, title }, `/${kind}`, {
      autoload: '1',
      clear_date: '1',
      task_name: '任务A',
      task_id: 'id-A',
    })
    expect(useMainStore().title).toBe(title)
    expect(requests()).toEqual([
      {
        api,
        limit: 20,
        rpttag: '',
        reset: true,
        filter: { platforms: [], task_name: '任务A', task_id: 'id-A', item_url: '' },
      },
    ])
    await w.find('[data-test=result-item-url]').setValue('item.taobao.com')
    await w.find('[data-test=result-query]').trigger('click')
    await flushPromises()
    expect(requests()[1].filter).toEqual({ platforms: [], task_name: '任务A', task_id: 'id-A', item_url: 'item.taobao.com' })
  })
})

// The app's own result routes inside a layout, starting at `path` with `query`.
async function showRoutes(path, query = {}) {
  const { mainPages } = await import('../src/router/routes')
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/', component: RouterView, children: mainPages }],
  })
  await router.push({ path, query })
  const App = { render: () => h(QLayout, () => h(QPageContainer, () => h(RouterView))) }
  const wrapper = mount(App, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia, router] } })
  await flushPromises()
  return { wrapper, router }
}

const GOODS_COLUMNS = [
  { field: 'id', name: 'id', label: 'ID', align: 'left' },
  { field: 'task_name', name: 'task_name', label: '任务名称', align: 'left' },
]
const valueOf = (w, test) => w.find(`[data-test=${test}]`).element.value

describe('the result routes', () => {
  beforeEach(() => {
    bridge.LocalApiCommonQueryList.mockImplementation(async (api, request) => ({
      errcode: 0,
      data: [{ rptid: 1, id: 'r1', task_id: request.filter.task_id, task_name: request.filter.task_name, sku_state: 1 }],
      extra: { reset: true, offset: 0, rpttag: 't', rptcount: 1, limit: 20, columns: GOODS_COLUMNS },
    }))
  })

  it.each([
    ['/task_result_goods', '/shop_task_result_goods', '商品结果查询', '店铺商品结果查询'],
    ['/shop_task_result_goods', '/task_result_goods', '店铺商品结果查询', '商品结果查询'],
    ['/task_result_goods_sku', '/shop_task_result_goods_sku', '商品SKU结果查询', '店铺商品SKU结果查询'],
    ['/shop_task_result_goods_sku', '/task_result_goods_sku', '店铺商品SKU结果查询', '商品SKU结果查询'],
    ['/sku_task_result', '/comment_task_result', 'SKU结果查询', '评价结果查询'],
    ['/comment_task_result', '/sku_task_result', '评价结果查询', 'SKU结果查询'],
  ])('show %s and then %s each with its own title, filter and rows', async (from, to, fromTitle, toTitle) => {
    const { wrapper, router } = await showRoutes(from, { autoload: '1', clear_date: '1', task_name: '甲', task_id: 'a' })
    expect(useMainStore().title).toBe(fromTitle)
    expect(valueOf(wrapper, 'result-task-name')).toBe('甲')
    expect(wrapper.findAll('tbody tr')).toHaveLength(1)
    await router.replace(to)
    await flushPromises()
    await vi.waitFor(() => expect(useMainStore().title).toBe(toTitle))
    expect(valueOf(wrapper, 'result-task-name')).toBe('')
    expect(valueOf(wrapper, 'result-task-id')).toBe('')
    expect(valueOf(wrapper, 'result-dates')).toBe('2026/12/13 - 2026/12/13')
    expect(wrapper.findAll('tbody tr td[data-row-id]')).toHaveLength(0)
    expect(wrapper.text()).not.toContain('r1')
    // Only the first page asked for its list.
    expect(bridge.LocalApiCommonQueryList).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['/task_result_goods', { sku_state_indexs: ['0'] }, { sku_states: [0] }],
    ['/task_result_goods_sku', { trg_id: 'g9' }, { trg_id: 'g9' }],
    ['/comment_task_result', {}, {}],
  ])('apply a new query on %s afresh and reload its list', async (path, own, ownFilter) => {
    const { wrapper, router } = await showRoutes(path, { autoload: '1', clear_date: '1', task_name: '甲', task_id: 'a' })
    expect(requests()).toHaveLength(1)
    await router.replace({ path, query: { autoload: 1, clear_date: 1, task_name: '乙', ...own } })
    await flushPromises()
    await vi.waitFor(() => expect(requests()).toHaveLength(2))
    const filter = requests()[1].filter
    expect(filter).toMatchObject({ task_name: '乙', task_id: '', ...ownFilter })
    expect(filter.created_begin).toBeUndefined()
    expect(valueOf(wrapper, 'result-task-name')).toBe('乙')
    expect(valueOf(wrapper, 'result-task-id')).toBe('')
    expect(wrapper.text()).toContain('乙')
  })

  it('take the query again and reload on a forced navigation to the address on show', async () => {
    const query = { autoload: '1', clear_date: '1', task_name: '甲', task_id: 'a', sku_state_indexs: ['0'] }
    const { wrapper, router } = await showRoutes('/task_result_goods', query)
    await wrapper.find('[data-test=result-task-name]').setValue('')
    await wrapper.find('[data-test=result-task-id]').setValue('')
    await wrapper.find('[data-test=result-query]').trigger('click')
    await flushPromises()
    expect(requests()[1].filter).toMatchObject({ task_name: '', task_id: '', sku_states: [0] })
    // Unforced, the same address is no navigation at all.
    await router.replace({ path: '/task_result_goods', query })
    await flushPromises()
    expect(requests()).toHaveLength(2)
    await router.replace({ path: '/task_result_goods', query, force: true })
    await flushPromises()
    await vi.waitFor(() => expect(requests()).toHaveLength(3))
    expect(requests()[2].filter).toMatchObject({ task_name: '甲', task_id: 'a', sku_states: [0] })
    expect(valueOf(wrapper, 'result-task-name')).toBe('甲')
  })
})

describe('the result filters', () => {
  it('send only the ends of the date range that are set, with dashes', () => {
    expect(dateKeys({ from: '2024/05/01', to: '2024/05/31' })).toEqual({
      created_begin: '2024-05-01',
      created_end: '2024-05-31',
    })
    expect(dateKeys({ from: null, to: null })).toEqual({})
    expect(dateKeys({ from: '2024/05/01', to: null })).toEqual({ created_begin: '2024-05-01' })
    expect(todayRange(new Date(2024, 0, 9))).toEqual({ from: '2024/01/09', to: '2024/01/09' })
  })

  it('keep only the SKU states 0 and 1 of sku_state_indexs', () => {
    expect(skuStateIndexes(['0', '2', 'x', '1', '1', '-1'])).toEqual([0, 1])
    expect(skuStateIndexes('0')).toEqual([0])
    expect(skuStateIndexes(['7'])).toEqual([])
    expect(skuStateIndexes(undefined)).toEqual([])
  })

  it('read a route value as text', () => {
    expect(queryText(['a', 'b'])).toBe('a')
    expect(queryText(null)).toBe('')
    expect(queryText('1')).toBe('1')
  })
})
