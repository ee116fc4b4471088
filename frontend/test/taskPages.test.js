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
}))
const bridge = await import('../src/bridge')
const { default: GoodsTaskPage } = await import('../src/pages/GoodsTaskPage.vue')
const { default: ItemTaskPage } = await import('../src/pages/ItemTaskPage.vue')
const { default: GoodsTaskDetailDialog } = await import('../src/components/GoodsTaskDetailDialog.vue')
const { default: ItemTaskDetailDialog } = await import('../src/components/ItemTaskDetailDialog.vue')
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
    dialog.vm.$emit('changed', { rowIndex: 0 }, {})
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
    wrapper.findComponent(ItemTaskDetailDialog).vm.$emit('changed', { rowIndex: 2 }, {})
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
