import { beforeEach, describe, expect, it, vi } from 'vitest'
import { Notify } from 'quasar'
import { errorText, notice, showError } from '../src/utils/errors'

describe('errorText', () => {
  it.each([
    [undefined, '未知错误'],
    [null, '未知错误'],
    ['', '未知错误'],
    ['出错了', '出错了'],
    [{ errcode: -1, errmsg: '任务名称不能为空' }, '任务名称不能为空'],
    [{ errMsg: '大写的' }, '大写的'],
    [{ message: 'Network Error' }, 'Network Error'],
    [{ errmsg: '', errMsg: '', message: '最后一个' }, '最后一个'],
    [{ errcode: 401 }, ''],
    [{}, ''],
    ['upload request:fail abort now', '中断了请求任务'],
    ['http: Server closed', '服务已关闭'],
    ['listen tcp :8899: bind: address already in use', '服务启动失败，端口已经被占用'],
    [{ errmsg: 'http: Server closed' }, '服务已关闭'],
  ])('%j → %j', (failure, text) => {
    expect(errorText(failure)).toBe(text)
  })

  it('logs only the text when asked to', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    errorText({ message: 'Network Error', config: { data: '{"password":"secret"}' } }, true)
    expect(log).toHaveBeenCalledWith('Network Error')
    expect(JSON.stringify(log.mock.calls)).not.toContain('secret')
    log.mockRestore()
  })
})

describe('showError', () => {
  let shown
  beforeEach(() => {
    shown = []
    Notify.create = vi.fn((opts) => {
      const entry = { ...opts, visible: true }
      shown.push(entry)
      return () => (entry.visible = false)
    })
  })

  it('keeps only the newest error notification on screen', () => {
    showError('第一个')
    showError({ errmsg: '第二个' })
    expect(shown.filter((n) => n.visible).map((n) => n.message)).toEqual(['第二个'])
    expect(shown.every((n) => n.html === false)).toBe(true)
  })

  it('shows nothing for a failure without text, and leaves the previous error alone', () => {
    showError('还在')
    showError({ errcode: 401 })
    expect(shown.map((n) => [n.message, n.visible])).toEqual([['还在', true]])
  })

  it('does not dismiss plain notices', () => {
    notice('导出成功')
    showError('错误一')
    showError('错误二')
    expect(shown.filter((n) => n.visible).map((n) => n.message)).toEqual(['导出成功', '错误二'])
  })
})
