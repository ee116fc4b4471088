// The number of pages of `a` rows at `b` rows a page.
export function ceilDiv(a, b) {
  return Math.trunc((a + b - 1) / b)
}
