// The one way out of the program's window: http and https addresses go to the user's own browser.
// Nothing else navigates the view to an address that came from data or settings.
import { BrowserOpenURL } from '../bridge'
import { remoteBaseUrl } from './remote'

// The address as an absolute http(s) URL, or '' when it is anything else (javascript:, file:, app:, …).
export function webAddress(address) {
  if (typeof address !== 'string') return ''
  const text = address.trim()
  if (!/^https?:\/\//i.test(text)) return ''
  try {
    const url = new URL(text)
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return ''
    return url.href
  } catch {
    return ''
  }
}

// Opens an http(s) address in the external browser; returns whether it was handed over.
export function openUrl(address) {
  const url = webAddress(address)
  if (!url) return false
  BrowserOpenURL(url)
  return true
}

// A page of the remote service, e.g. remoteUrl('/docs/help.html').
export function remoteUrl(path) {
  return remoteBaseUrl() + path
}

// Whether a link is a web address (a host name with or without http/https), as opposed to a route.
export function isWebLink(link) {
  if (typeof link !== 'string' || link === '' || link.startsWith('/')) return false
  return /^(https?:\/\/)?[a-z0-9-]+(\.[a-z0-9-]+)+(:\d+)?([/?#].*)?$/i.test(link)
}

// A web link as an address the browser opens: a bare host name gets https.
export function webLinkAddress(link) {
  return /^https?:\/\//i.test(link) ? link : `https://${link}`
}
