import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { Notify, Quasar } from 'quasar'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../src/utils/remote', async (importOriginal) => ({ ...(await importOriginal()), postRemote: vi.fn() }))
const { postRemote } = await import('../src/utils/remote')
const { useMainStore } = await import('../src/stores/main')
const { default: App } = await import('../src/App.vue')

// The program's side of the bridge: bound methods and both directions of events.
let listeners, emitted
function fakeProgram() {
  listeners = new Map()
  emitted = []
  window.App = {
    StopHttpServer: vi.fn(async () => ({ errcode: 0 })),
    IsHttpServerRunning: vi.fn(async () => false),
  }
  window.runtime = {
    EventsOn(name, cb) {
      listeners.set(name, cb)
      return () => listeners.delete(name)
    },
    EventsEmit: (name) => emitted.push(name),
  }
}
const send = async (name) => {
  listeners.get(name)()
  await flushPromises()
}

let router, pinia, wrapper
beforeEach(async () => {
  vi.clearAllMocks()
  document.body.innerHTML = ''
  Notify.create = vi.fn(() => () => {})
  fakeProgram()
  postRemote.mockRejectedValue({ errcode: 1, errmsg: '会话已被顶替' })
  const Blank = { template: '<div />' }
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/login', component: Blank },
      { path: '/goods_task', component: Blank },
    ],
  })
  await router.push('/goods_task')
  pinia = createPinia()
  wrapper = mount(App, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia, router] } })
  useMainStore(pinia).signIn('S1', { code: 'demo' })
  await flushPromises()
})

describe('the root component', () => {
  it('asks before quitting; "取消" changes nothing', async () => {
    await send('wails-before-close')
    expect(document.body.textContent).toContain('确定退出当前应用？')
    document.querySelector('[data-test=confirm-cancel]').click()
    await flushPromises()
    expect(emitted).toEqual([])
    expect(useMainStore(pinia).logined).toBe(true)
  })

  it('on "确定" logs out and tells the program to close at once', async () => {
    await send('wails-before-close')
    document.querySelector('[data-test=confirm-ok]').click()
    await flushPromises()
    expect(emitted).toEqual(['qlapp-logout', 'qlapp-closed'])
    expect(useMainStore(pinia).logined).toBe(false)
  })

  it('answers a session taken over elsewhere with the login page and one logout, even when the remote logout fails', async () => {
    await send('wails-relogin')
    await send('wails-relogin')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(useMainStore(pinia).logined).toBe(false)
    expect(emitted).toEqual(['qlapp-logout'])
    expect(window.App.StopHttpServer).toHaveBeenCalledTimes(1)
    expect(postRemote).toHaveBeenCalledTimes(1)
  })

  it('stops listening when it goes away', () => {
    wrapper.unmount()
    expect([...listeners.keys()]).toEqual([])
  })
})
