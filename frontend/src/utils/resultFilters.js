// The pieces the result pages share: the task date range, the date keys of a filter, and the values of
// the route query that preset a page's filters.

// Every result page starts with today to today, like the task lists.
export { todayRange } from './taskFilter'

export function emptyRange() {
  return { from: null, to: null }
}

// `created_begin` and `created_end` for the ends of the range that are set, as "YYYY-MM-DD".
export function dateKeys(range) {
  const keys = {}
  if (range?.from) keys.created_begin = String(range.from).replaceAll('/', '-')
  if (range?.to) keys.created_end = String(range.to).replaceAll('/', '-')
  return keys
}

// A route query value as text: the router gives a text, a list for a repeated key, or null for a key
// without value.
export function queryText(value) {
  if (Array.isArray(value)) return queryText(value[0])
  if (value === undefined || value === null) return ''
  return String(value)
}

// The SKU states that `sku_state_indexs` asks for: each entry read as an integer and kept when it is a
// value of the SKU state options (0 or 1).
export function skuStateIndexes(value) {
  const entries = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value]
  const kept = []
  for (const entry of entries) {
    const n = Number.parseInt(String(entry), 10)
    if ((n === 0 || n === 1) && !kept.includes(n)) kept.push(n)
  }
  return kept
}

// The filter state of a goods result list (keyword or shop searches), with the page's own keys.
export function goodsResultFilterState(own = {}) {
  return { platforms: [], keywords: '', task_name: '', task_id: '', search_url: '', item_id: '', shop_id: '', ...own }
}

// The `filter` a goods result list sends: the keys both goods lists share (the shop ID only for shop
// searches, taskType 1) and the dates, then the page's own keys.
export function goodsResultFilter(filter, taskType, dates, own = {}) {
  return {
    task_type: taskType,
    platforms: [...filter.platforms],
    item_id: filter.item_id,
    shop_id: taskType === 1 ? filter.shop_id : '',
    keywords: filter.keywords,
    task_name: filter.task_name,
    task_id: filter.task_id,
    search_url: filter.search_url,
    ...own,
    ...dateKeys(dates),
  }
}
