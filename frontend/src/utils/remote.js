// The client of the remote service (accounts and sessions). Its base address is the one the program
// uses (App.ApiUrlBase, read at start-up), so the UI and the program always talk to the same service.
import axios from 'axios'
import { isFailedReply } from './reply'

const SESSION_HEADER = 'zq-session'

export const remoteClient = axios.create({
  timeout: 20000,
  withCredentials: true,
  headers: { 'Content-Type': 'application/json' },
})

let baseUrl = ''

export function remoteBaseUrl() {
  return baseUrl
}

// Only an absolute http(s) address is a usable base; anything else leaves the client without one, and
// every remote call then fails instead of going to the UI's own origin.
export function setRemoteBaseUrl(url) {
  const text = typeof url === 'string' ? url.trim().replace(/\/+$/, '') : ''
  baseUrl = /^https?:\/\/[^/?#]+/i.test(text) ? text : ''
  remoteClient.defaults.baseURL = baseUrl || undefined
}

let interceptors = []

// Installs the request and response hooks. `session()` gives the current session id; `onExpired()` runs
// when the service answers 401 for the current session (the local logout and the way to "/login").
export function setupRemote({ baseUrl: url, session, onExpired }) {
  setRemoteBaseUrl(url)
  for (const [kind, id] of interceptors) remoteClient.interceptors[kind].eject(id)
  interceptors = [
    [
      'request',
      remoteClient.interceptors.request.use((config) => {
        if (!baseUrl) return Promise.reject(new Error('远程服务地址无效'))
        const current = session()
        // A request that names its session (the logout of a session already cleared locally) keeps it.
        if (current && !config.headers.has(SESSION_HEADER)) config.headers.set(SESSION_HEADER, current)
        return config
      }),
    ],
    [
      'response',
      remoteClient.interceptors.response.use(
        (response) => response,
        (error) => {
          if (error?.response?.status === 401) {
            const sent = error.config?.headers?.get?.(SESSION_HEADER) || ''
            // A late 401 for a session that has since been replaced by a new login changes nothing.
            if (!sent || sent === session()) onExpired()
            return Promise.reject({ errcode: 401 })
          }
          return Promise.reject(error)
        },
      ),
    ],
  ]
}

// POSTs a JSON body to a path of the remote service. Resolves with the reply body; a body whose errcode
// is not 0 fails with that body (its errmsg is what the user sees); client failures pass unchanged.
// `session` sends that session id instead of the current one.
export async function postRemote(path, body, { session } = {}) {
  const headers = session ? { [SESSION_HEADER]: session } : undefined
  const response = await remoteClient.post(path, body, { headers })
  const reply = response.data
  if (isFailedReply(reply)) throw reply
  return reply
}
