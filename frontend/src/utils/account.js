// Sign-in, password-reset mail and registration against the remote service. The typed password leaves
// the UI only as its MD5 digest, and neither is kept anywhere but in the calling page's fields.
import md5 from 'blueimp-md5'
import { Loading } from 'quasar'
import { Events, EventsEmit, GetAppInfo, SetZqSession } from '../bridge'
import { loginTarget } from '../router/guard'
import { showError } from './errors'
import { postRemote } from './remote'
import { storeLastUserCode } from './storage'

// Shown when the service accepts a login but names no session.
export const NO_SESSION_TEXT = '登录失败，服务没有返回会话信息'

// The MD5 digest (32 lower-case hex digits) of the UTF-8 bytes of the password exactly as typed.
export function passwordDigest(password) {
  return md5(password)
}

// Signs in with an account that the page has trimmed and checked. On success the program has the session
// (awaited), the store holds it, the route is the requested in-app page and "qlapp-login" is sent.
// A failure is shown; returns whether the login succeeded.
export async function signIn({ store, router, account, password, redirect }) {
  const digest = passwordDigest(password)
  Loading.show({ message: '正在登录中' })
  try {
    const info = await GetAppInfo()
    const reply = await postRemote('/local/login', { usercode: account, password: digest, version: info?.appVersion })
    const data = reply?.data
    const session = data?.session_id
    if (typeof session !== 'string' || session === '') throw NO_SESSION_TEXT
    await SetZqSession(session)
    storeLastUserCode(account)
    store.signIn(session, data.user)
    Loading.hide()
    await router.replace(loginTarget(redirect))
    EventsEmit(Events.login)
    return true
  } catch (e) {
    Loading.hide()
    showError(e)
    return false
  }
}

// Asks for a password-reset mail; the address is lower-cased and checked by the caller.
export async function sendResetMail(email) {
  Loading.show({ message: '正在发送邮件' })
  try {
    await postRemote('/resetpassword.send_email', { email })
    return true
  } catch (e) {
    showError(e)
    return false
  } finally {
    Loading.hide()
  }
}

// Registers an address; the activation mail goes out from the service.
export async function registerEmail(email, password) {
  Loading.show({ message: '正在发送邮件' })
  try {
    await postRemote('/register.email', { email, password: passwordDigest(password) })
    return true
  } catch (e) {
    showError(e)
    return false
  } finally {
    Loading.hide()
  }
}
