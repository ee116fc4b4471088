// The paging state behind a QueryTable: the report of one list query (its tag, counts and columns) and
// the cache of its rows by row number. The program answers a request with at most `limit` rows from its
// offset on (older builds answered every row after it), so the cache fills as pages are shown: a page
// not cached is asked for, with a few pages after it, when it is shown, and the export of every row
// loads what is still missing in large chunks first.
//
// The cache is a plain array (markRaw): a report can hold 100,000 rows, and reactive copies of them
// would cost time and memory for nothing, since the table only ever shows one page.
//
//   const pager = createQueryPager({ api: () => 'goods_task.list', body: () => ({ filter }) })
//   await pager.loadPageData(true)        // first page of a new report
//   await pager.loadPageData(false, 2)    // the third page, asked for when it is not cached
//   pager.getPageDatas(2)                 // rows of the third page
//   await pager.doExport({ all: true, pageIndex: 0, title: '商品采集任务' })
import { markRaw, reactive } from 'vue'
import { Loading } from 'quasar'
import { LocalApiCommonQueryList, ShowSaveFileDialog, WriteTextFile } from '../bridge'
import { csvText } from './csv'
import { notice, showError } from './errors'
import { ceilDiv } from './misc'
import { bridgeReply, isFailedReply } from './reply'

export const DEFAULT_PAGE_SIZE = 20
// A page that is not cached is asked for together with the pages after it, up to this many pages.
export const PAGES_PER_REQUEST = 5
// Rows asked for at a time when every row is loaded for an export.
export const EXPORT_CHUNK_ROWS = 5000
export const EXPORT_DIALOG_TITLE = '导出数据'
export const LOADING_TEXT = '正在载入数据'
export const EXPORT_DONE_TEXT = '导出成功'

// The request that starts a new report: the page's own keys (its filter), the page size and the tag of
// the report it replaces.
export function firstPageRequest({ pageSize, rptTag, body }) {
  return { ...(body ?? {}), limit: pageSize, rpttag: rptTag, reset: true }
}

// The request for `limit` rows of the report after row number `offset`.
export function rowsRequest({ rptTag, offset, limit }) {
  return { limit, rpttag: rptTag, offset }
}

// The rows of page `pageIndex` (from 0) in a cache indexed by row position.
export function pageSlice(cache, pageIndex, pageSize) {
  if (!cache.length || pageIndex < 0) return []
  return cache.slice(pageSize * pageIndex, pageSize * (pageIndex + 1)).filter((row) => row !== undefined)
}

// Rows removed from the list on show (deleted tasks) stay in the report until the next query, so the
// positions in the list and the report's row positions part after them. `removed` holds the report
// positions of the removed rows, ascending.
//
// The report position of list position `index`.
export function reportPosition(removed, index) {
  let position = index
  for (const r of removed) {
    if (r > position) break
    position++
  }
  return position
}

// The list position of report position `position`, or -1 for a removed row.
export function listPosition(removed, position) {
  let before = 0
  for (const r of removed) {
    if (r === position) return -1
    if (r > position) break
    before++
  }
  return position - before
}

// The page size that a reply names; one that is no positive whole number would break the paging, so
// the default stands in for it.
function replyPageSize(limit) {
  const n = Number(limit)
  return Number.isInteger(n) && n > 0 ? n : DEFAULT_PAGE_SIZE
}

// The export file name: the title, the local time as YYYYMMDDHHmmss, ".csv".
export function exportFileName(title, now = new Date()) {
  const two = (n) => String(n).padStart(2, '0')
  const stamp =
    String(now.getFullYear()).padStart(4, '0') +
    two(now.getMonth() + 1) +
    two(now.getDate()) +
    two(now.getHours()) +
    two(now.getMinutes()) +
    two(now.getSeconds())
  return `${title ?? ''}${stamp}.csv`
}

// `api()` gives the list's api string, `body()` the keys added to a first-page request.
export function createQueryPager({ api, body = () => ({}) }) {
  // Replies of requests made before the latest new report belong to an older report and are dropped.
  let generation = 0
  // Report positions of the rows removed from the list since the last new report, ascending.
  let removed = []

  // The first list position in [start, end) without a cached row, or -1.
  function firstMissing(start, end) {
    const cache = pager.allDatas
    const last = Math.min(end, pager.totalCount)
    for (let i = Math.max(0, start); i < last; i++) if (cache[i] === undefined) return i
    return -1
  }

  // Takes a reply: a new report replaces everything, other rows are cached at their list positions.
  function take(reply) {
    const extra = reply.extra && typeof reply.extra === 'object' ? reply.extra : {}
    const data = Array.isArray(reply.data) ? reply.data : []
    if (extra.reset === true) {
      generation++
      removed = []
      // The previous report's rows go with this assignment: nothing else holds the old cache.
      pager.allDatas = markRaw(data)
      pager.rptTag = typeof extra.rpttag === 'string' ? extra.rpttag : String(extra.rpttag ?? '')
      pager.pageSize = replyPageSize(extra.limit)
      pager.totalCount = Number(extra.rptcount) || 0
      pager.pageCount = ceilDiv(pager.totalCount, pager.pageSize)
      pager.columns = Array.isArray(extra.columns) ? markRaw(extra.columns) : []
      return
    }
    const offset = Number(extra.offset) || 0
    const cache = pager.allDatas
    data.forEach((row, i) => {
      const at = removed.length ? listPosition(removed, offset + i) : offset + i
      if (at >= 0) cache[at] = row
    })
  }

  // Sends a request and takes its reply unless a newer report made it worthless (then false).
  async function ask(request) {
    const mine = generation
    const reply = await bridgeReply(LocalApiCommonQueryList(api(), request))
    if (mine !== generation) return false
    take(reply)
    return true
  }

  // Asks for `limit` rows from list position `from` on.
  function loadRows(from, limit) {
    return ask(rowsRequest({ rptTag: pager.rptTag, offset: reportPosition(removed, from), limit }))
  }

  const pager = reactive({
    pageCount: 0,
    totalCount: 0,
    rptTag: '',
    pageSize: DEFAULT_PAGE_SIZE,
    // The row cache: the row at list position n (from 0) at index n, holes where not loaded yet.
    allDatas: markRaw([]),
    columns: [],

    getPageDatas(pageIndex) {
      return pageSlice(pager.allDatas, pageIndex, pager.pageSize)
    },

    // Starts a new report when `reset` (its first page only), else makes sure page `pageIndex` is
    // cached: from its first missing row on, a few pages are asked for (from its first row when
    // `force`); a page wholly cached asks nothing. Fails with the program's text.
    async loadPageData(reset = true, pageIndex = 0, force = false) {
      // Without a report there is no page to read: the first request makes one.
      if (reset || pager.rptTag === '') {
        generation++
        const request = firstPageRequest({ pageSize: pager.pageSize, rptTag: pager.rptTag, body: body() })
        if (!(await ask(request)) || pageIndex === 0) return
      }
      const start = pager.pageSize * pageIndex
      const from = force && !reset ? start : firstMissing(start, start + pager.pageSize)
      if (from < 0) return
      await loadRows(from, pager.pageSize * PAGES_PER_REQUEST)
    },

    // Loads every row of the report that is not cached, `EXPORT_CHUNK_ROWS` at a time.
    async loadAllRows() {
      let from = firstMissing(0, pager.totalCount)
      while (from >= 0) {
        if (!(await loadRows(from, EXPORT_CHUNK_ROWS))) return
        // A report that ends early has nothing more to give.
        if (pager.allDatas[from] === undefined) return
        from = firstMissing(from, pager.totalCount)
      }
    },

    setRowData(index, row) {
      pager.allDatas[index] = row
    },

    // Drops the row at list position `index` (a deleted task): the rows after it move up one.
    removeRow(index) {
      if (index < 0 || index >= pager.totalCount) return
      const position = reportPosition(removed, index)
      removed = [...removed, position].sort((a, b) => a - b)
      if (index < pager.allDatas.length) pager.allDatas.splice(index, 1)
      pager.totalCount = Math.max(0, pager.totalCount - 1)
      pager.pageCount = ceilDiv(pager.totalCount, pager.pageSize)
    },

    // Writes the cached rows of page `pageIndex`, or of the whole report (loading the rows not yet
    // cached first), as a CSV file that the user chooses. Shows its own failures and success.
    async doExport({ all = false, pageIndex = 0, title = '', now } = {}) {
      try {
        let rows
        if (all) {
          if (firstMissing(0, pager.totalCount) >= 0) {
            Loading.show({ message: LOADING_TEXT })
            await pager.loadAllRows()
            Loading.hide()
          }
          rows = pager.allDatas.filter((row) => row !== undefined)
        } else {
          rows = pager.getPageDatas(pageIndex)
        }
        const columns = pager.columns
        const chosen = await ShowSaveFileDialog(exportFileName(title, now ?? new Date()), EXPORT_DIALOG_TITLE)
        const path = chosen?.filePath
        if (typeof path !== 'string' || path === '') return
        Loading.show({ message: LOADING_TEXT })
        const written = await WriteTextFile(path, csvText(columns, rows))
        Loading.hide()
        if (isFailedReply(written)) showError(written.errmsg ?? '')
        else notice(EXPORT_DONE_TEXT)
      } catch (e) {
        Loading.hide()
        showError(e)
      }
    },
  })
  return pager
}
