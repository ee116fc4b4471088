// The texts the user sees for a failure, and the one error notification.
import { Notify } from 'quasar'

const UNKNOWN = '未知错误'

// The text shown for a failure: a text as it is, an object's errmsg / errMsg / message. The program's
// collector-server texts become their Chinese meaning. `log` writes the text (never the failure
// object, which may hold a request body) to the console.
export function errorText(failure, log = false) {
  let text
  if (failure === undefined || failure === null || failure === '') {
    text = UNKNOWN
  } else if (typeof failure === 'object') {
    text = failure.errmsg || failure.errMsg || failure.message || ''
  } else {
    text = String(failure)
  }
  if (typeof text !== 'string') text = String(text)
  if (text.includes('request:fail abort')) text = '中断了请求任务'
  if (log) console.error(text)
  if (text === 'http: Server closed') return '服务已关闭'
  if (text.includes('bind: address already in use')) return '服务启动失败，端口已经被占用'
  return text
}

let dismissLastError = null

// Shows the failure's text as the single error notification: a new one replaces the one before.
// A failure without text (a 401 of the remote service) shows nothing.
export function showError(failure) {
  const text = errorText(failure)
  if (!text) return
  if (dismissLastError) {
    dismissLastError()
    dismissLastError = null
  }
  const dismiss = Notify.create({ type: 'negative', message: text, html: false })
  dismissLastError = () => dismiss?.()
}

// A plain notice with a fixed text; independent of the error notification.
export function notice(text) {
  Notify.create({ message: text, html: false })
}
