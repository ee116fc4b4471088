// Who may see a route: every route but those marked ignoreAuth needs a signed-in user.

// The guard's answer for a navigation: true to go on, or the login route that brings the user back.
export function authGuard(to, logined) {
  if (to.meta?.ignoreAuth || logined) return true
  return { path: '/login', query: { redirect: to.fullPath } }
}

// Where to go after the login: the `redirect` query when it is a path inside the UI ("/…", but not
// "//…" or "/\…", which a browser reads as another host), else "/".
export function loginTarget(redirect) {
  if (typeof redirect !== 'string' || !redirect.startsWith('/')) return '/'
  if (redirect.startsWith('//') || redirect.startsWith('/\\')) return '/'
  // Control characters have no place in an in-app path.
  if (/[\u0000-\u001f\u007f]/.test(redirect)) return '/'
  return redirect
}
