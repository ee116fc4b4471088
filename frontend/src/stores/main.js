// The state store "main": the signed-in session, the page title, the drawer and the collector server.
// Held in memory only: the session id never reaches local storage, so a reload needs a new login.
import { defineStore } from 'pinia'
import {
  EventsEmit,
  Events,
  IsHttpServerRunning,
  StartHttpServer,
  StopHttpServer,
} from '../bridge'
import { showError } from '../utils/errors'
import { postRemote } from '../utils/remote'
import { DEFAULT_SERVER_PORT, storeServerPort } from '../utils/storage'
import { isFailedReply } from '../utils/reply'

// How long after a start the running state is looked at; while the program has neither answered the
// start nor runs the server (a busy machine may bind late), it is looked at again as often, at most
// START_CHECK_LOOKS times in all.
export const START_CHECK_DELAY_MS = 300
export const START_CHECK_LOOKS = 20

// A port as the integer the program takes, or the default port when it is 0, empty or not a number.
export function portNumber(port) {
  const n = typeof port === 'number' ? port : typeof port === 'string' && port.trim() !== '' ? Number(port) : NaN
  return Number.isInteger(n) && n !== 0 ? n : DEFAULT_SERVER_PORT
}

// The stop that a logout started, so that a start right after it waits for it to finish.
let pendingStop = null

export const useMainStore = defineStore('main', {
  state: () => ({
    sessionId: '',
    title: '',
    user: {},
    drawerOpened: true,
    isServerRunning: false,
    serverPort: DEFAULT_SERVER_PORT,
  }),

  getters: {
    logined: (state) => state.sessionId !== '',
  },

  actions: {
    // After a successful login: the session and the user as the login reply gives them.
    signIn(sessionId, user) {
      this.sessionId = sessionId
      this.user = user && typeof user === 'object' ? user : {}
    },

    // Ends the session here and in the program: the session is cleared, the collector server stopped and
    // "qlapp-logout" sent (so the program's workers stop). Does nothing when no one is signed in.
    // Returns whether there was a session to end.
    endLocalSession() {
      if (!this.sessionId) return false
      this.sessionId = ''
      this.user = {}
      pendingStop = this.stopHttpServer().finally(() => {
        pendingStop = null
      })
      EventsEmit(Events.logout)
      return true
    },

    // Logs out: ends the local session at once, then tells the remote service. The local clean-up does
    // not depend on the remote answer, which after a session takeover is usually a failure.
    async logout() {
      const session = this.sessionId
      if (!this.endLocalSession()) return
      try {
        await postRemote('/local/logout', undefined, { session })
      } catch {
        // Nothing to show: the session is gone here either way.
      }
    },

    setServerPort(port) {
      this.serverPort = portNumber(port)
    },

    // Refreshes the running flag; a port passed in is stored once the server is known to run on it.
    async resetHttpStatus(port) {
      let running = false
      try {
        running = (await IsHttpServerRunning()) === true
      } catch (e) {
        showError(e)
      }
      this.isServerRunning = running
      if (running && port !== undefined && port !== null && port !== '') {
        storeServerPort(portNumber(port))
        this.setServerPort(port)
      }
    },

    // Starts the collector server unless it already runs. The program answers the start only when
    // serving has ended, so the answer is not awaited; its text ("服务已关闭", a port in use, …) is shown
    // then. The running state is looked at shortly after the start.
    async startHttpServer(requestedPort) {
      const port = portNumber(requestedPort)
      if (pendingStop) await pendingStop
      let running = false
      try {
        running = (await IsHttpServerRunning()) === true
      } catch (e) {
        showError(e)
      }
      if (running) {
        this.isServerRunning = true
        return
      }
      let answered = false
      StartHttpServer(port).then(
        (reply) => {
          answered = true
          if (reply && typeof reply === 'object' && reply.errmsg) showError(reply.errmsg)
          else if (isFailedReply(reply)) showError('')
          this.resetHttpStatus()
        },
        (e) => {
          answered = true
          showError(e)
          this.resetHttpStatus()
        },
      )
      for (let look = 1; ; look++) {
        await new Promise((resolve) => setTimeout(resolve, START_CHECK_DELAY_MS))
        await this.resetHttpStatus(port)
        if (this.isServerRunning || answered || look >= START_CHECK_LOOKS) break
      }
    },

    async stopHttpServer() {
      try {
        const reply = await StopHttpServer()
        if (isFailedReply(reply)) {
          showError(reply.errmsg ?? '')
          return
        }
      } catch (e) {
        showError(e)
        return
      }
      await this.resetHttpStatus()
    },
  },
})
