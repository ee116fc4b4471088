import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { h } from 'vue'
import { Loading, Notify, QLayout, QPageContainer, Quasar } from 'quasar'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiCommonQueryList: vi.fn(),
  LocalApiDel: vi.fn(),
  LocalApiGet: vi.fn(),
  LocalApiPatchGet: vi.fn(),
  ExecSearchTaskEnqueue: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { useMainStore } = await import('../src/stores/main')
const { default: TaskResultGoodsPage } = await import('../src/pages/TaskResultGoodsPage.vue')

const COLUMNS = [
  { field: 'item_id', name: 'item_id', label: '商品ID', align: 'left' },
  { field: 'task_name', name: 'task_name', label: '任务名称', align: 'left' },
  { field: 'sku_state_name', name: 'sku_state_name', label: 'SKU状态', align: 'left' },
]
const ROWS = [
  { id: 'g1', task_id: 't1', task_name: '春茶', item_id: '101', sku_state: 1, sku_state_name: '已采集', platform: 'taobao', title: '一', auction_url: 'https://item.taobao.com/item.htm?id=101', open_type: 0 },
  { id: 'g2', task_id: 't1', task_name: '春茶', item_id: '102', sku_state: 0, sku_state_name: null, platform: 'taobao', title: '二', auction_url: 'https://item.taobao.com/item.htm?id=102', open_type: 0 },
  { id: 'g3', task_id: 't1', task_name: '春茶', item_id: '103', sku_state: 1, sku_state_name: '已采集', platform: 'taobao', title: '三', auction_url: 'https://item.taobao.com/item.htm?id=103', open_type: 1 },
]

let pinia, router, notices, errors

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  vi.clearAllMocks()
  document.body.innerHTML = ''
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
  bridge.LocalApiCommonQueryList.mockImplementation(async () => ({
    errcode: 0,
    data: ROWS.map((r) => ({ ...r })),
    extra: { reset: true, offset: 0, rpttag: 't', rptcount: ROWS.length, limit: 20, columns: COLUMNS },
  }))
})

async function showPage(query = { autoload: '1' }, taskType = 0) {
  const Blank = { render: () => h('div') }
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/results', component: TaskResultGoodsPage, props: { taskType } },
      { path: '/task_result_goods_sku', component: Blank },
      { path: '/shop_task_result_goods_sku', component: Blank },
    ],
  })
  await router.push({ path: '/results', query })
  const App = { render: () => h(QLayout, () => h(QPageContainer, () => h(RouterView))) }
  const wrapper = mount(App, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia, router] } })
  await flushPromises()
  return wrapper
}

// The operations cell of a row, by the row's id.
const opsOf = (w, id) => w.find(`td[data-row-id="${id}"]`)
const labels = (cell) => cell.findAll('button').map((b) => b.text())
const stateOf = (w, id) => opsOf(w, id).element.closest('tr').querySelectorAll('td')[3].textContent.trim()

async function confirm() {
  await vi.waitFor(() => expect(document.querySelector('[data-test=confirm-dialog]')).not.toBeNull())
  expect(document.querySelector('[data-test=confirm-dialog]').textContent).toContain('删除确认')
  expect(document.querySelector('[data-test=confirm-dialog]').textContent).toContain('确认要删除SKU结果数据吗？')
  document.querySelector('[data-test=confirm-ok]').click()
  await flushPromises()
}

describe('the goods results page', () => {
  it('takes the SKU states of sku_state_indexs that are 0 or 1, and the task name without task id', async () => {
    await showPage({ autoload: '1', clear_date: '1', task_name: '春茶', sku_state_indexs: ['0', '5', 'x'] }, 1)
    expect(useMainStore().title).toBe('店铺商品结果查询')
    const [[api, request]] = bridge.LocalApiCommonQueryList.mock.calls
    expect(api).toBe('task_result_goods.list')
    expect(request.filter).toEqual({
      task_type: 1,
      platforms: [],
      sku_states: [0],
      item_id: '',
      id: '',
      shop_id: '',
      keywords: '',
      task_name: '春茶',
      task_id: '',
      search_url: '',
    })
  })

  it('offers "查看SKU" and "删除SKU" on collected rows and "采集SKU" on the others', async () => {
    const w = await showPage()
    expect(labels(opsOf(w, 'g1'))).toEqual(['查看SKU', '删除SKU'])
    expect(labels(opsOf(w, 'g2'))).toEqual(['采集SKU'])
    expect(w.find('th:last-child').text()).toBe('操作')
    expect(w.find('[data-test=batch-delete-sku]').exists()).toBe(false)
  })

  it('"查看SKU" opens the SKU rows of that goods row', async () => {
    const w = await showPage({ autoload: '1' }, 1)
    await opsOf(w, 'g3').find('[data-test=row-view-sku]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/shop_task_result_goods_sku')
    expect(router.currentRoute.value.query).toEqual({ autoload: '1', clear_date: '1', trg_id: 'g3', item_id: '103' })
  })

  it('"删除SKU" asks, deletes the row\'s SKU rows and shows the row as not collected', async () => {
    bridge.LocalApiDel.mockResolvedValue({ errcode: 0, data: null, extra: null })
    const w = await showPage()
    await opsOf(w, 'g3').find('[data-test=row-delete-sku]').trigger('click')
    await confirm()
    expect(bridge.LocalApiDel).toHaveBeenCalledWith('task_result_goods.del_sku', ['g3'])
    expect(Loading.show).toHaveBeenCalledWith({ message: '正在删除SKU数据' })
    expect(Loading.hide).toHaveBeenCalled()
    expect(labels(opsOf(w, 'g3'))).toEqual(['采集SKU'])
    expect(stateOf(w, 'g3')).toBe('未采集')
    expect(labels(opsOf(w, 'g1'))).toEqual(['查看SKU', '删除SKU'])
  })

  it('"批量删除SKU" deletes the SKU rows of the selected rows; a failure changes nothing', async () => {
    const w = await showPage()
    const boxes = w.findAll('tbody .q-checkbox')
    await boxes[0].trigger('click')
    await boxes[2].trigger('click')
    await flushPromises()
    expect(w.find('[data-test=batch-collect-sku]').exists()).toBe(true)

    bridge.LocalApiDel.mockResolvedValueOnce({ errcode: -1, errmsg: 'database is locked' })
    await w.find('[data-test=batch-delete-sku]').trigger('click')
    await confirm()
    expect(errors).toEqual(['database is locked'])
    expect(labels(opsOf(w, 'g1'))).toEqual(['查看SKU', '删除SKU'])

    bridge.LocalApiDel.mockResolvedValueOnce({ errcode: 0, data: null, extra: null })
    await w.find('[data-test=batch-delete-sku]').trigger('click')
    await confirm()
    expect(bridge.LocalApiDel).toHaveBeenLastCalledWith('task_result_goods.del_sku', ['g1', 'g3'])
    expect(labels(opsOf(w, 'g1'))).toEqual(['采集SKU'])
    expect(labels(opsOf(w, 'g3'))).toEqual(['采集SKU'])
    expect(stateOf(w, 'g1')).toBe('未采集')

    // The selection now holds the rows as they are: collecting them queues both.
    bridge.ExecSearchTaskEnqueue.mockResolvedValue({ errcode: 0 })
    await w.find('[data-test=batch-collect-sku]').trigger('click')
    await flushPromises()
    expect(bridge.ExecSearchTaskEnqueue.mock.calls.map((c) => c[0].id)).toEqual(['g1', 'g3'])
    expect(notices).toEqual(['成功加入执行队列，等待执行结果'])
  })

  it('"采集SKU" marks a row collected meanwhile at its position, and queues the others', async () => {
    const w = await showPage()
    bridge.LocalApiPatchGet.mockResolvedValueOnce({ errcode: 0, data: { g2: true } })
    await opsOf(w, 'g2').find('[data-test=row-collect-sku]').trigger('click')
    await flushPromises()
    expect(notices).toEqual(['已采集过'])
    expect(labels(opsOf(w, 'g2'))).toEqual(['查看SKU', '删除SKU'])
    expect(stateOf(w, 'g2')).toBe('已采集')
    expect(bridge.ExecSearchTaskEnqueue).not.toHaveBeenCalled()
  })

  it('opens the row\'s task from its name', async () => {
    bridge.LocalApiGet.mockResolvedValue({ errcode: 0, data: { id: 't1', name: '春茶', type: 0 } })
    const w = await showPage()
    const link = w.find('[data-test=result-task-link]')
    expect(link.text()).toBe('春茶')
    expect(link.attributes('title')).toBe('点击显示任务详情')
    await link.trigger('click')
    await flushPromises()
    expect(bridge.LocalApiGet).toHaveBeenCalledWith('goods_task.get', 't1')
  })
})
