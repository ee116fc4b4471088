// The one module that talks to the desktop program: the methods of its bound object `App` and the
// event runtime. Pages use these functions, so unit tests can replace this module.
//
// Every method resolves with the program's JSON result and rejects with the error text. Most answer a
// reply object {errcode, errmsg?, data?, extra?, filePath?, pageCount?}; see utils/reply.js.

// Calls a bound method; resolves with its JSON result, rejects with the error text.
export function callApp(method, ...args) {
  const app = window.App
  if (!app || typeof app[method] !== 'function') {
    return Promise.reject(`bridge method ${method} is not available`)
  }
  return app[method](...args)
}

// ---- application information, remote base address, session ----

// → {appVersion, appName} (no errcode)
export const GetAppInfo = () => callApp('GetAppInfo')
// → the remote service's base URL (text)
export const ApiUrlBase = () => callApp('ApiUrlBase')
// Hands the remote session id to the program; resolves once its auth data has been reloaded.
export const SetZqSession = (session) => callApp('SetZqSession', session)
// → reply object, data = the cached auth data
export const GetAuthData = () => callApp('GetAuthData')
// → reply object
export const ReloadAllCollectSelectors = () => callApp('ReloadAllCollectSelectors')
// Writes a line to the program's local log. → reply object
export const AddLog = (text) => callApp('AddLog', text)

// ---- collector server ----

// Resolves only when serving has ended: reply object whose errmsg tells why.
export const StartHttpServer = (port) => callApp('StartHttpServer', port)
// → reply object
export const StopHttpServer = () => callApp('StopHttpServer')
// → boolean
export const IsHttpServerRunning = () => callApp('IsHttpServerRunning')

// ---- local database ----

export const DbInit = () => callApp('DbInit')
export const DbVacuum = () => callApp('DbVacuum')

// ---- local API (reply objects) ----

export const LocalApiCommonQueryList = (api, request) => callApp('LocalApiCommonQueryList', api, request)
export const LocalApiGet = (api, id) => callApp('LocalApiGet', api, id)
export const LocalApiAdd = (api, fields, data, returnData = true) => callApp('LocalApiAdd', api, fields, data, returnData)
export const LocalApiSet = (api, id, fields, data, returnData = true) =>
  callApp('LocalApiSet', api, id, fields, data, returnData)
export const LocalApiDel = (api, id) => callApp('LocalApiDel', api, id)
export const LocalApiClear = (api, taskId) => callApp('LocalApiClear', api, taskId)
export const LocalApiPatchGet = (api, ids) => callApp('LocalApiPatchGet', api, ids)

// ---- page-request queue (reply objects) ----

export const ExecSearchTaskEnqueue = (task, platform, taskType, page, pageUrl) =>
  callApp('ExecSearchTaskEnqueue', task, platform, taskType, page, pageUrl)
export const ExecSearchTaskQueueDatas = () => callApp('ExecSearchTaskQueueDatas')
export const ExecSearchTaskQueueRemove = (index) => callApp('ExecSearchTaskQueueRemove', index)
// → reply object with data (count per platform) and pageCount (running tasks of the collector)
export const ExecTaskQueueSum = () => callApp('ExecTaskQueueSum')

// ---- dialogs, files, text helpers ----

// → reply object with filePath ('' when cancelled)
export const ShowSaveFileDialog = (fileName, title) => callApp('ShowSaveFileDialog', fileName, title)
// → reply object with data true when confirmed
export const ShowConfirmDialog = (message, title) => callApp('ShowConfirmDialog', message, title)
// Writes text to a path that the save dialog gave. → reply object
export const WriteTextFile = (path, content) => callApp('WriteTextFile', path, content)
export const AS102CFText = (text) => callApp('AS102CFText', text)
export const DouYinCFText = (text) => callApp('DouYinCFText', text)

// ---- events ----

// Events between the page and the program.
export const Events = Object.freeze({
  login: 'qlapp-login', // page → program, after a login
  logout: 'qlapp-logout', // page → program, after a logout
  closed: 'qlapp-closed', // page → program, the user confirmed quitting
  beforeClose: 'wails-before-close', // program → page, the window was asked to close
  relogin: 'wails-relogin', // program → page, the session was taken over elsewhere
})

function runtime() {
  return window.runtime
}

// Subscribes to a named event from the program; returns a function that ends the subscription.
export function EventsOn(name, callback) {
  return runtime()?.EventsOn(name, callback) ?? (() => {})
}

export function EventsOff(name, ...more) {
  runtime()?.EventsOff(name, ...more)
}

export function EventsEmit(name, ...data) {
  runtime()?.EventsEmit(name, ...data)
}

// Hands an address to the user's own browser. Pages use openUrl (utils/links.js), which checks it first.
export function BrowserOpenURL(url) {
  runtime()?.BrowserOpenURL(url)
}

export function Quit() {
  runtime()?.Quit()
}
