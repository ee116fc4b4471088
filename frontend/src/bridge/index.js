// The one module that talks to the desktop program: the methods of its bound object `App` and the
// event runtime. Pages use these functions, so unit tests can replace this module.

// Calls a bound method; resolves with its JSON result, rejects with the error text.
export function callApp(method, ...args) {
  const app = window.App
  if (!app || typeof app[method] !== 'function') {
    return Promise.reject(`bridge method ${method} is not available`)
  }
  return app[method](...args)
}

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

// Opens an http(s) address in the user's own browser; the program's window never leaves the UI.
export function BrowserOpenURL(url) {
  runtime()?.BrowserOpenURL(url)
}

export function Quit() {
  runtime()?.Quit()
}
