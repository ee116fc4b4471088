import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { LocalStorage, Notify } from 'quasar'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  EventsEmit: vi.fn(),
  IsHttpServerRunning: vi.fn(),
  StartHttpServer: vi.fn(),
  StopHttpServer: vi.fn(),
}))
vi.mock('../src/utils/remote', () => ({ postRemote: vi.fn() }))

const bridge = await import('../src/bridge')
const { postRemote } = await import('../src/utils/remote')
const { useMainStore, portNumber } = await import('../src/stores/main')

// A stand-in for the program's collector server.
function fakeServer() {
  const server = { running: false, starts: [], stopResult: { errcode: 0 }, bindFails: false, finish: null }
  bridge.IsHttpServerRunning.mockImplementation(async () => server.running)
  bridge.StartHttpServer.mockImplementation((port) => {
    server.starts.push(port)
    if (server.bindFails) {
      return Promise.resolve({ errcode: -1, errmsg: `listen tcp :${port}: bind: address already in use` })
    }
    server.running = true
    return new Promise((resolve) => (server.finish = resolve))
  })
  bridge.StopHttpServer.mockImplementation(async () => {
    if (server.stopResult.errcode === 0 && server.running) {
      server.running = false
      server.finish?.({ errcode: -1, errmsg: 'http: Server closed' })
    }
    return server.stopResult
  })
  return server
}

let errors
beforeEach(() => {
  setActivePinia(createPinia())
  vi.clearAllMocks()
  localStorage.clear()
  errors = []
  Notify.create = vi.fn((opts) => {
    if (opts.type === 'negative') errors.push(opts.message)
    return () => {}
  })
})
afterEach(() => vi.useRealTimers())

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the store', () => {
  it('starts signed out, with the drawer open and the default port', () => {
    const store = useMainStore()
    expect(store.$state).toEqual({
      sessionId: '',
      title: '',
      user: {},
      drawerOpened: true,
      isServerRunning: false,
      serverPort: 8899,
    })
    expect(store.logined).toBe(false)
    store.signIn('s1', { code: 'demo', name: '演示用户', email: 'demo@example.com' })
    expect(store.logined).toBe(true)
  })

  it.each([
    [9000, 9000],
    ['9001', 9001],
    [0, 8899],
    ['', 8899],
    [null, 8899],
    [undefined, 8899],
    ['abc', 8899],
    [Number.NaN, 8899],
  ])('setServerPort(%j) gives %j', (port, want) => {
    const store = useMainStore()
    store.setServerPort(port)
    expect(store.serverPort).toBe(want)
    expect(portNumber(port)).toBe(want)
  })
})

describe('logout', () => {
  it.each([
    ['the remote logout succeeds', async () => ({ errcode: 0 })],
    ['the remote logout fails', async () => Promise.reject({ errcode: 1, errmsg: '会话不存在' })],
    ['the service cannot be reached', async () => Promise.reject(new Error('Network Error'))],
  ])('ends the local session, stops the server and tells the program when %s', async (_, remote) => {
    const server = fakeServer()
    server.running = true
    postRemote.mockImplementation(remote)
    const store = useMainStore()
    store.signIn('s1', { code: 'demo' })
    store.isServerRunning = true

    await store.logout()
    await flush()

    expect(store.sessionId).toBe('')
    expect(store.user).toEqual({})
    expect(bridge.StopHttpServer).toHaveBeenCalledTimes(1)
    expect(store.isServerRunning).toBe(false)
    expect(bridge.EventsEmit).toHaveBeenCalledWith('qlapp-logout')
    // The remote service still hears about the session that ended.
    expect(postRemote).toHaveBeenCalledWith('/local/logout', undefined, { session: 's1' })
    expect(errors).toEqual([])
  })

  it('does nothing without a session, so a second relogin or quit changes nothing', async () => {
    fakeServer()
    const store = useMainStore()
    await store.logout()
    expect(bridge.StopHttpServer).not.toHaveBeenCalled()
    expect(bridge.EventsEmit).not.toHaveBeenCalled()
    expect(postRemote).not.toHaveBeenCalled()
  })
})

describe('the collector server control', () => {
  it('starts the server, looks 300 ms later and keeps the port once it runs', async () => {
    vi.useFakeTimers()
    const server = fakeServer()
    const store = useMainStore()
    const started = store.startHttpServer('9100')
    await vi.advanceTimersByTimeAsync(299)
    expect(server.starts).toEqual([9100])
    expect(store.isServerRunning).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await started
    expect(store.isServerRunning).toBe(true)
    expect(store.serverPort).toBe(9100)
    expect(LocalStorage.getItem('http_server_port')).toBe(9100)
  })

  it('looks again while the program has neither bound the port nor answered', async () => {
    vi.useFakeTimers()
    const server = fakeServer()
    const start = bridge.StartHttpServer.getMockImplementation()
    // The program binds only after a second.
    bridge.StartHttpServer.mockImplementation((port) => {
      const answer = start(port)
      server.running = false
      setTimeout(() => (server.running = true), 1000)
      return answer
    })
    const store = useMainStore()
    const started = store.startHttpServer(9300)
    await vi.advanceTimersByTimeAsync(900)
    expect(store.isServerRunning).toBe(false)
    await vi.advanceTimersByTimeAsync(300)
    await started
    expect(store.isServerRunning).toBe(true)
    expect(LocalStorage.getItem('http_server_port')).toBe(9300)
    expect(bridge.IsHttpServerRunning).toHaveBeenCalledTimes(5)
  })

  it('stops looking when the program never binds', async () => {
    vi.useFakeTimers()
    fakeServer()
    bridge.StartHttpServer.mockImplementation(() => new Promise(() => {}))
    const store = useMainStore()
    const started = store.startHttpServer(9400)
    await vi.advanceTimersByTimeAsync(60000)
    await started
    expect(store.isServerRunning).toBe(false)
    // One look before the start, then START_CHECK_LOOKS.
    expect(bridge.IsHttpServerRunning).toHaveBeenCalledTimes(21)
  })

  it('does not start a server that already runs', async () => {
    const server = fakeServer()
    server.running = true
    const store = useMainStore()
    await store.startHttpServer(8899)
    expect(bridge.StartHttpServer).not.toHaveBeenCalled()
    expect(store.isServerRunning).toBe(true)
  })

  it('shows a port in use, stays stopped and keeps the stored port', async () => {
    const server = fakeServer()
    server.bindFails = true
    LocalStorage.set('http_server_port', 8899)
    const store = useMainStore()
    await store.startHttpServer(9200)
    expect(errors).toEqual(['服务启动失败，端口已经被占用'])
    expect(store.isServerRunning).toBe(false)
    expect(store.serverPort).toBe(8899)
    expect(LocalStorage.getItem('http_server_port')).toBe(8899)
  })

  it('stops the server; the start call then answers "服务已关闭"', async () => {
    fakeServer()
    const store = useMainStore()
    await store.startHttpServer(8899)
    expect(store.isServerRunning).toBe(true)
    await store.stopHttpServer()
    await flush()
    expect(store.isServerRunning).toBe(false)
    expect(errors).toEqual(['服务已关闭'])
  })

  it('shows a failed stop and leaves the running flag alone', async () => {
    const server = fakeServer()
    server.running = true
    server.stopResult = { errcode: -1, errmsg: '停止失败' }
    const store = useMainStore()
    store.isServerRunning = true
    await store.stopHttpServer()
    expect(errors).toEqual(['停止失败'])
    expect(store.isServerRunning).toBe(true)
  })

  it('a start right after a logout waits for the logout\'s stop', async () => {
    const server = fakeServer()
    server.running = true
    let releaseStop
    bridge.StopHttpServer.mockImplementation(
      () =>
        new Promise((resolve) => {
          releaseStop = () => {
            server.running = false
            resolve({ errcode: 0 })
          }
        }),
    )
    postRemote.mockResolvedValue({ errcode: 0 })
    const store = useMainStore()
    store.signIn('s1', {})
    store.logout()
    store.signIn('s2', {})
    const started = store.startHttpServer(8899)
    await flush()
    expect(bridge.StartHttpServer).not.toHaveBeenCalled()
    releaseStop()
    await started
    expect(server.starts).toEqual([8899])
    expect(store.isServerRunning).toBe(true)
  })
})
