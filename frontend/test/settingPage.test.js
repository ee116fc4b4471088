import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { h } from 'vue'
import { LocalStorage, Notify, QLayout, QPageContainer, Quasar } from 'quasar'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  DbInit: vi.fn(),
  DbVacuum: vi.fn(),
  ReloadAllCollectSelectors: vi.fn(),
  BrowserOpenURL: vi.fn(),
  IsHttpServerRunning: vi.fn(),
  StartHttpServer: vi.fn(),
  StopHttpServer: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { useMainStore } = await import('../src/stores/main')
const { setRemoteBaseUrl } = await import('../src/utils/remote')
const { default: SettingPage } = await import('../src/pages/SettingPage.vue')

let pinia, notices, errors

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  vi.clearAllMocks()
  localStorage.clear()
  document.body.innerHTML = ''
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  setRemoteBaseUrl('https://remote.example.com')
})

async function showSettings() {
  const Page = { render: () => h(QLayout, () => h(QPageContainer, () => h(SettingPage))) }
  const wrapper = mount(Page, { attachTo: document.body, global: { plugins: [[Quasar, {}], pinia] } })
  await flushPromises()
  return wrapper
}

const portField = (w) => w.find('[data-test=setting-port]')
const serverButton = (w) => w.find('[data-test=setting-server]')

describe('the settings page', () => {
  it('starts at 8899 without a stored port, and takes the stored one', async () => {
    let w = await showSettings()
    expect(useMainStore().title).toBe('系统设置')
    expect(portField(w).element.value).toBe('8899')
    w.unmount()
    LocalStorage.set('http_server_port', 9123)
    w = await showSettings()
    expect(portField(w).element.value).toBe('9123')
  })

  it('starts the server on the typed port, and stops it at once while it runs (the field then read-only)', async () => {
    const store = useMainStore()
    store.startHttpServer = vi.fn()
    store.stopHttpServer = vi.fn()
    const w = await showSettings()
    await portField(w).setValue('765432')
    expect(portField(w).element.value).toBe('76543')
    expect(serverButton(w).text()).toBe('启动服务')
    await serverButton(w).trigger('click')
    expect(store.startHttpServer).toHaveBeenCalledWith('76543')

    store.isServerRunning = true
    await flushPromises()
    expect(serverButton(w).text()).toBe('停止服务')
    expect(portField(w).attributes('readonly')).toBeDefined()
    await serverButton(w).trigger('click')
    expect(store.stopHttpServer).toHaveBeenCalledTimes(1)
    expect(store.startHttpServer).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['setting-db-init', 'DbInit', '修复成功'],
    ['setting-db-vacuum', 'DbVacuum', '执行成功'],
    ['setting-reload-selectors', 'ReloadAllCollectSelectors', '执行成功'],
  ])('%s shows its notice, or the program\'s error', async (button, method, done) => {
    const w = await showSettings()
    bridge[method].mockResolvedValueOnce({ errcode: 0 })
    await w.find(`[data-test=${button}]`).trigger('click')
    await flushPromises()
    expect(notices).toEqual([done])

    bridge[method].mockResolvedValueOnce({ errcode: -1, errmsg: 'database is locked' })
    await w.find(`[data-test=${button}]`).trigger('click')
    await flushPromises()
    expect(errors).toEqual(['database is locked'])
    expect(notices).toEqual([done])
  })

  it('opens the download and help pages of the remote service in the browser', async () => {
    const w = await showSettings()
    await w.find('[data-test=setting-download]').trigger('click')
    await w.find('[data-test=setting-help]').trigger('click')
    expect(bridge.BrowserOpenURL.mock.calls).toEqual([
      ['https://remote.example.com/docs/home.html'],
      ['https://remote.example.com/docs/help.html'],
    ])
  })
})
