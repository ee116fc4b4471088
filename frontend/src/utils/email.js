// Whether a text is an e-mail address the service can send to: a plain "local@domain" address with a
// real domain name (no IP address, no display name, no underscore or full-width character in the domain).

const LOCAL_RUN = /^[\p{L}0-9!#$%&'*+\-/=?^_`{|}~]+$/u
// Inside a quoted local part: printable characters except the quote and the backslash, or an escaped one.
const QUOTED_LOCAL = /^(?:[\t \x21\x23-\x5b\x5d-\x7e\u00a0-\ud7ff\uf900-\ufdcf\ufdf0-\uffef]|\\[\t \x21-\x7e\u00a0-\ud7ff\uf900-\ufdcf\ufdf0-\uffef])*$/u
const DOMAIN_LABEL = /^[\p{L}0-9-]+$/u
const FULL_WIDTH = /[\uff01-\uff5e]/u
const TLD = /^(?:\p{L}{2,}|xn[a-z0-9-]{2,})$/iu

function utf8Length(text) {
  return new TextEncoder().encode(text).length
}

function isDomainName(domain) {
  if (FULL_WIDTH.test(domain)) return false
  const labels = domain.split('.')
  if (labels.length < 2) return false
  for (const label of labels) {
    if (label.length === 0 || label.length > 63) return false
    if (!DOMAIN_LABEL.test(label)) return false
    if (label.startsWith('-') || label.endsWith('-')) return false
  }
  const tld = labels[labels.length - 1]
  return TLD.test(tld) && !/^\d+$/.test(tld)
}

function isLocalPart(local) {
  if (local.length === 0 || utf8Length(local) > 64) return false
  if (local.length >= 2 && local.startsWith('"') && local.endsWith('"')) {
    return QUOTED_LOCAL.test(local.slice(1, -1))
  }
  return local.split('.').every((run) => run.length > 0 && LOCAL_RUN.test(run))
}

export function isEmailAddress(address) {
  if (typeof address !== 'string' || address.length > 254) return false
  const at = address.lastIndexOf('@')
  if (at <= 0) return false
  return isDomainName(address.slice(at + 1)) && isLocalPart(address.slice(0, at))
}
