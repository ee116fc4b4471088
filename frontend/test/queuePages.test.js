import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { h } from 'vue'
import { Notify, QLayout, QPageContainer, Quasar } from 'quasar'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  ExecSearchTaskQueueDatas: vi.fn(),
  ExecTaskQueueSum: vi.fn(),
  BrowserOpenURL: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { useMainStore } = await import('../src/stores/main')
const { default: TaskQueuePage } = await import('../src/pages/TaskQueuePage.vue')
const { default: HomePage } = await import('../src/pages/HomePage.vue')
const { startPolling } = await import('../src/utils/poll')

const Blank = { render: () => h('div') }
let pinia, router, errors

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  pinia = createPinia()
  setActivePinia(pinia)
  vi.clearAllMocks()
  document.body.innerHTML = ''
  errors = []
  Notify.create = vi.fn((opts) => {
    if (opts.type === 'negative') errors.push(opts.message)
    return () => {}
  })
})
afterEach(() => vi.useRealTimers())

async function showApp(path) {
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: HomePage },
      { path: '/task_queue', component: TaskQueuePage },
      { path: '/other', component: Blank },
    ],
  })
  await router.push(path)
  const App = { render: () => h(QLayout, () => h(QPageContainer, () => h(RouterView))) }
  const wrapper = mount(App, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia, router] } })
  await flushPromises()
  return wrapper
}

const QUEUE = [
  { platform: 'taobao', page_url: 'https://s.taobao.com/search?q=a', created_at: '2024-05-01T10:00:00.1+08:00' },
  { platform: 'jd', page_url: 'https://search.jd.com/Search?keyword=b', created_at: '2024-05-01T10:00:01+08:00' },
]

describe('the task queue page', () => {
  it('lists the queue and asks again 2 s after each answer', async () => {
    bridge.ExecSearchTaskQueueDatas.mockResolvedValue({ errcode: 0, data: QUEUE })
    const w = await showApp('/task_queue')
    expect(useMainStore().title).toBe('任务执行序列')
    const links = w.findAll('[data-test=queue-link]')
    expect(links.map((a) => a.text())).toEqual(QUEUE.map((q) => q.page_url))
    expect(links[0].attributes('title')).toBe('点击跳转链接页面')
    expect(w.find('[data-test=queue-total]').text()).toBe('共2条数据')
    await links[1].trigger('click')
    expect(bridge.BrowserOpenURL).toHaveBeenCalledWith(QUEUE[1].page_url)

    expect(bridge.ExecSearchTaskQueueDatas).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1999)
    expect(bridge.ExecSearchTaskQueueDatas).toHaveBeenCalledTimes(1)
    bridge.ExecSearchTaskQueueDatas.mockResolvedValue({ errcode: 0, data: null })
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(w.find('[data-test=queue-total]').text()).toBe('共0条数据')
  })

  it('keeps one repetition after being left and shown again three times, and none once left', async () => {
    bridge.ExecSearchTaskQueueDatas.mockResolvedValue({ errcode: 0, data: [] })
    await showApp('/task_queue')
    for (let i = 0; i < 3; i++) {
      await router.push('/other')
      await flushPromises()
      await router.push('/task_queue')
      await flushPromises()
    }
    const shown = bridge.ExecSearchTaskQueueDatas.mock.calls.length
    expect(shown).toBe(4) // one at each showing
    await vi.advanceTimersByTimeAsync(10000)
    expect(bridge.ExecSearchTaskQueueDatas.mock.calls.length - shown).toBe(5)

    await router.push('/other')
    await flushPromises()
    const left = bridge.ExecSearchTaskQueueDatas.mock.calls.length
    await vi.advanceTimersByTimeAsync(10000)
    expect(bridge.ExecSearchTaskQueueDatas.mock.calls.length).toBe(left)
  })

  it('stops asking after a failed call until it is shown again; an error answer shows an empty table', async () => {
    bridge.ExecSearchTaskQueueDatas.mockResolvedValueOnce({ errcode: -1, errmsg: '出错' })
    bridge.ExecSearchTaskQueueDatas.mockRejectedValueOnce('bridge gone')
    const w = await showApp('/task_queue')
    expect(w.find('[data-test=queue-total]').text()).toBe('共0条数据')
    await vi.advanceTimersByTimeAsync(2000)
    expect(errors).toEqual(['bridge gone'])
    await vi.advanceTimersByTimeAsync(10000)
    expect(bridge.ExecSearchTaskQueueDatas).toHaveBeenCalledTimes(2)

    bridge.ExecSearchTaskQueueDatas.mockResolvedValue({ errcode: 0, data: QUEUE })
    await router.push('/other')
    await router.push('/task_queue')
    await flushPromises()
    expect(bridge.ExecSearchTaskQueueDatas).toHaveBeenCalledTimes(3)
    await vi.advanceTimersByTimeAsync(2000)
    expect(bridge.ExecSearchTaskQueueDatas).toHaveBeenCalledTimes(4)
  })
})

describe('the home page', () => {
  it('shows "0个" and "0页" for an empty queue and an idle collector', async () => {
    bridge.ExecTaskQueueSum.mockResolvedValue({ errcode: 0, data: null, pageCount: 0 })
    const w = await showApp('/')
    expect(useMainStore().title).toBe('首页')
    expect(w.find('[data-test=home-waiting-count]').text()).toBe('0个')
    expect(w.find('[data-test=home-running-count]').text()).toBe('0页')
  })

  it('sums the platforms, names them, keeps asking after a failed answer and leads to the queue', async () => {
    bridge.ExecTaskQueueSum.mockResolvedValueOnce({
      errcode: 0,
      data: [
        { platform: 'taobao', count: 2 },
        { platform: 'pdd', count: 1 },
        { platform: 'weird', count: 4 },
        { platform: '' },
      ],
      pageCount: 3,
    })
    const w = await showApp('/')
    expect(w.find('[data-test=home-waiting-count]').text()).toBe('7个')
    expect(w.find('[data-test=home-running-count]').text()).toBe('3页')
    expect(w.find('[data-test=home-waiting]').attributes('title')).toBe('点击跳转到任务执行序列页面')

    bridge.ExecTaskQueueSum.mockResolvedValueOnce({ errcode: -1, errmsg: '统计失败' })
    bridge.ExecTaskQueueSum.mockResolvedValue({ errcode: 0, data: [{ platform: 'jd', count: 1 }] })
    await vi.advanceTimersByTimeAsync(2000)
    expect(errors).toEqual(['统计失败'])
    expect(w.find('[data-test=home-waiting-count]').text()).toBe('7个')
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(w.find('[data-test=home-waiting-count]').text()).toBe('1个')
    expect(w.find('[data-test=home-running-count]').text()).toBe('0页')

    bridge.ExecTaskQueueSum.mockClear()
    bridge.ExecSearchTaskQueueDatas.mockResolvedValue({ errcode: 0, data: [] })
    await w.find('[data-test=home-waiting]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/task_queue')
    await vi.advanceTimersByTimeAsync(10000)
    expect(bridge.ExecTaskQueueSum).not.toHaveBeenCalled()
  })

  it('names each platform of the hover list by its label', async () => {
    const { default: TaskQueue } = await import('../src/components/TaskQueue.vue')
    bridge.ExecTaskQueueSum.mockResolvedValue({
      errcode: 0,
      data: [
        { platform: 'taobao', count: 2 },
        { platform: 'pdd', count: 1 },
        { platform: 'weird', count: 4 },
      ],
      pageCount: 0,
    })
    router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: Blank }] })
    const w = mount(TaskQueue, { attachTo: document.body, global: { plugins: [[Quasar, {}], router] } })
    await flushPromises()
    await w.find('[data-test=home-waiting]').trigger('pointerenter')
    await vi.advanceTimersByTimeAsync(1000)
    expect([...document.querySelectorAll('[data-test=home-waiting-platform]')].map((e) => e.textContent.trim())).toEqual([
      '淘宝: 2条',
      '拼多多: 1条',
      'weird: 4条',
    ])
    w.unmount()
  })
})

describe('startPolling', () => {
  it('asks again only after the answer, and not at all once stopped', async () => {
    let finish
    const step = vi.fn(() => new Promise((resolve) => (finish = resolve)))
    const stop = startPolling(step, 2000)
    expect(step).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(5000)
    expect(step).toHaveBeenCalledTimes(1)
    finish()
    await vi.advanceTimersByTimeAsync(2000)
    expect(step).toHaveBeenCalledTimes(2)
    stop()
    finish()
    await vi.advanceTimersByTimeAsync(10000)
    expect(step).toHaveBeenCalledTimes(2)
  })
})
