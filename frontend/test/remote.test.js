import { beforeEach, describe, expect, it, vi } from 'vitest'
import { AxiosError } from 'axios'
import { postRemote, remoteClient, setupRemote } from '../src/utils/remote'
import { bridgeReply, isFailedReply } from '../src/utils/reply'
import { errorText } from '../src/utils/errors'

// A stand-in for the network: answers each request with `answer(config)` = {status, data} or throws.
let sent
let answer
function useNetwork() {
  sent = []
  remoteClient.defaults.adapter = async (config) => {
    sent.push(config)
    const { status = 200, data } = await answer(config)
    const response = { status, data, headers: {}, config, statusText: '' }
    if (status >= 400) throw new AxiosError(`status ${status}`, 'ERR_BAD_REQUEST', config, null, response)
    return response
  }
}

describe('the remote client', () => {
  let session
  let onExpired
  beforeEach(() => {
    session = ''
    onExpired = vi.fn()
    setupRemote({ baseUrl: 'http://127.0.0.1:18700/', session: () => session, onExpired })
    useNetwork()
    answer = async () => ({ data: { errcode: 0, data: { ok: 1 } } })
  })

  it('posts JSON to the base address and names the session only once there is one', async () => {
    await expect(postRemote('/local/login', { usercode: 'demo' })).resolves.toEqual({ errcode: 0, data: { ok: 1 } })
    session = 's1'
    await postRemote('/local/logout')
    expect(sent.map((c) => [c.baseURL + c.url, c.headers.get('zq-session') ?? null])).toEqual([
      ['http://127.0.0.1:18700/local/login', null],
      ['http://127.0.0.1:18700/local/logout', 's1'],
    ])
    expect(JSON.parse(sent[0].data)).toEqual({ usercode: 'demo' })
    expect(sent[0].timeout).toBe(20000)
    expect(sent[0].withCredentials).toBe(true)
  })

  it('sends the session the caller names, even when the store has none any more', async () => {
    await postRemote('/local/logout', undefined, { session: 'old' })
    expect(sent[0].headers.get('zq-session')).toBe('old')
  })

  it('fails with the reply body when its errcode is not 0', async () => {
    answer = async () => ({ data: { errcode: 1001, errmsg: '账号或密码错误' } })
    const failure = await postRemote('/local/login', {}).catch((e) => e)
    expect(failure).toEqual({ errcode: 1001, errmsg: '账号或密码错误' })
    expect(errorText(failure)).toBe('账号或密码错误')
  })

  it('turns a 401 of the current session into the expiry path, with nothing to show', async () => {
    session = 's1'
    answer = async () => ({ status: 401, data: { errcode: 401, errmsg: '登录已失效，请重新登录' } })
    const failure = await postRemote('/local/logout').catch((e) => e)
    expect(failure).toEqual({ errcode: 401 })
    expect(errorText(failure)).toBe('')
    expect(onExpired).toHaveBeenCalledTimes(1)
  })

  it('ignores a late 401 for a session that a new login has replaced', async () => {
    session = 'new'
    answer = async () => ({ status: 401, data: {} })
    await expect(postRemote('/local/logout', undefined, { session: 'old' })).rejects.toEqual({ errcode: 401 })
    expect(onExpired).not.toHaveBeenCalled()
  })

  it('passes other failures on unchanged', async () => {
    answer = async () => ({ status: 500, data: 'oops' })
    const failure = await postRemote('/local/login', {}).catch((e) => e)
    expect(failure).toBeInstanceOf(AxiosError)
    expect(failure.response.status).toBe(500)
    answer = async () => {
      throw new AxiosError('Network Error', 'ERR_NETWORK')
    }
    expect(errorText(await postRemote('/x', {}).catch((e) => e))).toBe('Network Error')
    expect(onExpired).not.toHaveBeenCalled()
  })

  it('refuses to send anywhere without a usable base address', async () => {
    for (const base of ['', undefined, 'ftp://host', '/relative']) {
      setupRemote({ baseUrl: base, session: () => '', onExpired })
      useNetwork()
      expect(errorText(await postRemote('/local/login', {}).catch((e) => e))).toBe('远程服务地址无效')
      expect(sent).toEqual([])
    }
  })
})

describe('program replies', () => {
  it.each([
    [{ errcode: 0 }, false],
    [{ errcode: -1, errmsg: 'x' }, true],
    [{ errcode: '0' }, false],
    [{ errcode: 401 }, true],
    [{ data: 1 }, false],
    [null, false],
    [true, false],
  ])('%j failed: %s', (reply, failed) => {
    expect(isFailedReply(reply)).toBe(failed)
  })

  it('go on with the reply, or fail with its errmsg (none: "未知错误")', async () => {
    await expect(bridgeReply(Promise.resolve({ errcode: 0, data: [1], extra: null }))).resolves.toEqual({
      errcode: 0,
      data: [1],
      extra: null,
    })
    const failure = await bridgeReply(Promise.resolve({ errcode: -1, errmsg: '没有登录用户信息' })).catch((e) => e)
    expect(errorText(failure)).toBe('没有登录用户信息')
    const bare = await bridgeReply(Promise.resolve({ errcode: -1 })).catch((e) => e)
    expect(errorText(bare)).toBe('未知错误')
    await expect(bridgeReply(Promise.reject('unknown method: X'))).rejects.toBe('unknown method: X')
  })
})
