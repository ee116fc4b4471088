// The two values the UI keeps in the web view's local storage (they survive restarts). Quasar's
// LocalStorage reads each value back with the type it was written with.
import { LocalStorage } from 'quasar'

export const HTTP_SERVER_PORT = 'http_server_port'
export const LAST_USER_CODE = 'last_user_code'
export const DEFAULT_SERVER_PORT = 8899

// The stored collector-server port, or null when none is stored.
export function storedServerPort() {
  return LocalStorage.getItem(HTTP_SERVER_PORT)
}

export function storeServerPort(port) {
  LocalStorage.set(HTTP_SERVER_PORT, port)
}

export function lastUserCode() {
  const code = LocalStorage.getItem(LAST_USER_CODE)
  return typeof code === 'string' ? code : ''
}

export function storeLastUserCode(code) {
  LocalStorage.set(LAST_USER_CODE, code)
}
