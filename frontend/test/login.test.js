import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { Loading, LocalStorage, Notify, Quasar } from 'quasar'
import { createMemoryHistory, createRouter } from 'vue-router'
import md5 from 'blueimp-md5'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  EventsEmit: vi.fn(),
  GetAppInfo: vi.fn(),
  SetZqSession: vi.fn(),
}))
vi.mock('../src/utils/remote', async (importOriginal) => ({ ...(await importOriginal()), postRemote: vi.fn() }))

const bridge = await import('../src/bridge')
const { postRemote } = await import('../src/utils/remote')
const { useMainStore } = await import('../src/stores/main')
const { default: LoginPage } = await import('../src/pages/LoginPage.vue')

const Blank = { template: '<div />' }
let pinia, router, notices, errors, steps

async function mountLogin(query = {}) {
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/login', component: Blank },
      { path: '/', component: Blank },
      { path: '/goods_task', component: Blank },
    ],
  })
  await router.push({ path: '/login', query })
  const wrapper = mount(LoginPage, {
    attachTo: document.body,
    global: { plugins: [[Quasar, {}], pinia, router] },
  })
  await flushPromises()
  return wrapper
}

async function typeAndLogin(wrapper, account, password) {
  await wrapper.find('[data-test=login-account]').setValue(account)
  await wrapper.find('[data-test=login-password]').setValue(password)
  // The login has ended once the overlay hid or a notice refused it.
  const ended = () => Loading.hide.mock.calls.length + notices.length
  const before = ended()
  await wrapper.find('[data-test=login-submit]').trigger('click')
  await vi.waitFor(() => expect(ended()).toBeGreaterThan(before))
  await flushPromises()
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  vi.clearAllMocks()
  localStorage.clear()
  notices = []
  errors = []
  steps = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  Loading.show = vi.fn(() => steps.push('overlay'))
  Loading.hide = vi.fn()
  bridge.GetAppInfo.mockResolvedValue({ appVersion: '1.2.10', appName: 'Tessaline单机版' })
  bridge.SetZqSession.mockImplementation(async (s) => {
    steps.push(`session ${s}`)
    await new Promise((resolve) => setTimeout(resolve, 5))
    steps.push('session stored')
  })
  bridge.EventsEmit.mockImplementation((name) => steps.push(`${name} at ${router.currentRoute.value.fullPath}`))
  postRemote.mockResolvedValue({
    errcode: 0,
    data: { session_id: 'S1', user: { code: 'demo', name: '演示用户', email: 'demo@example.com' } },
  })
})

describe('the login page', () => {
  it('signs in with the trimmed account and the digest of the password as typed', async () => {
    const wrapper = await mountLogin({ redirect: '/goods_task' })
    await typeAndLogin(wrapper, '  demo  ', ' 密码 pw ')

    expect(postRemote).toHaveBeenCalledTimes(1)
    const [path, body] = postRemote.mock.calls[0]
    expect(path).toBe('/local/login')
    expect(body).toEqual({ usercode: 'demo', password: md5(' 密码 pw '), version: '1.2.10' })
    expect(body.password).toMatch(/^[0-9a-f]{32}$/)
    expect(JSON.stringify(postRemote.mock.calls)).not.toContain('密码 pw')

    const store = useMainStore()
    expect(store.sessionId).toBe('S1')
    expect(store.user).toEqual({ code: 'demo', name: '演示用户', email: 'demo@example.com' })
    expect(LocalStorage.getItem('last_user_code')).toBe('demo')
    // The program has the session before the route changes and the login event goes out.
    expect(steps).toEqual(['overlay', 'session S1', 'session stored', 'qlapp-login at /goods_task'])
    expect(Loading.hide).toHaveBeenCalled()
    expect(errors).toEqual([])
    wrapper.unmount()
  })

  it.each([
    ['a redirect outside the UI', { redirect: '//evil.example.com/' }],
    ['no redirect', {}],
  ])('goes to "/" with %s', async (_, query) => {
    const wrapper = await mountLogin(query)
    await typeAndLogin(wrapper, 'demo', 'demo123')
    expect(router.currentRoute.value.fullPath).toBe('/')
    wrapper.unmount()
  })

  it.each([
    ['an account of blanks', '   ', 'pw', '无效的登录信息'],
    ['an empty password', 'demo', '', '无效的登录信息'],
  ])('refuses %s without asking the service', async (_, account, password, text) => {
    const wrapper = await mountLogin()
    await typeAndLogin(wrapper, account, password)
    expect(notices).toEqual([text])
    expect(postRemote).not.toHaveBeenCalled()
    wrapper.unmount()
  })

  it('refuses a login with the agreement cleared, and ticks it again on the next visit', async () => {
    let wrapper = await mountLogin()
    await wrapper.find('[data-test=login-agree]').trigger('click')
    await typeAndLogin(wrapper, 'demo', 'demo123')
    expect(notices).toEqual(['阅读并同意用户协议与隐私政策后才能登录'])
    expect(postRemote).not.toHaveBeenCalled()
    wrapper.unmount()

    wrapper = await mountLogin()
    await typeAndLogin(wrapper, 'demo', 'demo123')
    expect(postRemote).toHaveBeenCalledTimes(1)
    wrapper.unmount()
  })

  it('shows the service\'s errmsg and stays signed out when the login fails', async () => {
    postRemote.mockRejectedValue({ errcode: 1001, errmsg: '账号或密码错误' })
    const wrapper = await mountLogin()
    await typeAndLogin(wrapper, 'demo', 'wrong')
    expect(errors).toEqual(['账号或密码错误'])
    expect(useMainStore().logined).toBe(false)
    expect(bridge.SetZqSession).not.toHaveBeenCalled()
    expect(bridge.EventsEmit).not.toHaveBeenCalled()
    expect(LocalStorage.getItem('last_user_code')).toBe(null)
    expect(Loading.hide).toHaveBeenCalled()
    wrapper.unmount()
  })

  it.each([
    ['without data', { errcode: 0 }],
    ['with an empty session id', { errcode: 0, data: { session_id: '', user: {} } }],
    ['that is no object', '<html>'],
  ])('treats a login reply %s as a failure', async (_, reply) => {
    postRemote.mockResolvedValue(reply)
    const wrapper = await mountLogin()
    await typeAndLogin(wrapper, 'demo', 'demo123')
    expect(errors).toEqual(['登录失败，服务没有返回会话信息'])
    expect(useMainStore().logined).toBe(false)
    expect(bridge.SetZqSession).not.toHaveBeenCalled()
    expect(bridge.EventsEmit).not.toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/login')
    wrapper.unmount()
  })

  it('fills the account from the last login and focuses the password', async () => {
    LocalStorage.set('last_user_code', 'demo')
    const wrapper = await mountLogin()
    expect(wrapper.find('[data-test=login-account]').element.value).toBe('demo')
    expect(document.activeElement).toBe(wrapper.find('[data-test=login-password]').element)
    wrapper.unmount()

    localStorage.clear()
    const fresh = await mountLogin()
    expect(document.activeElement).toBe(fresh.find('[data-test=login-account]').element)
    fresh.unmount()
  })
})
