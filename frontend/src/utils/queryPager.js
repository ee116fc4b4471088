// The paging state behind a QueryTable: the report of one list query (its tag, counts and columns) and
// the cache of its rows by absolute row number. The program answers a request with every row of the
// report from the offset on, so after the first request the whole report is normally cached and
// turning pages asks nothing more.
//
//   const pager = createQueryPager({ api: () => 'goods_task.list', body: () => ({ filter }) })
//   await pager.loadPageData(true)        // first page of a new report
//   pager.getPageDatas(2)                 // rows of the third page
//   await pager.doExport({ all: true, pageIndex: 0, title: '商品采集任务' })
import { reactive } from 'vue'
import { Loading } from 'quasar'
import { LocalApiCommonQueryList, ShowSaveFileDialog, WriteTextFile } from '../bridge'
import { csvText } from './csv'
import { notice, showError } from './errors'
import { ceilDiv } from './misc'
import { bridgeReply, isFailedReply } from './reply'

export const DEFAULT_PAGE_SIZE = 20
export const EXPORT_DIALOG_TITLE = '导出数据'
export const LOADING_TEXT = '正在载入数据'
export const EXPORT_DONE_TEXT = '导出成功'

// The request of a page: the first page of a new report carries the page's own keys (its filter),
// a further page only the report tag and its offset.
export function pageRequest({ reset, pageIndex = 0, pageSize, rptTag, body }) {
  if (reset) return { ...(body ?? {}), limit: pageSize, rpttag: rptTag, reset: true }
  return { limit: pageSize, rpttag: rptTag, offset: pageSize * pageIndex }
}

// The rows of page `pageIndex` (from 0) in a cache indexed by absolute row number.
export function pageSlice(cache, pageIndex, pageSize) {
  if (!cache.length || pageIndex < 0) return []
  return cache.slice(pageSize * pageIndex, pageSize * (pageIndex + 1)).filter((row) => row !== undefined)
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

  const pager = reactive({
    pageCount: 0,
    totalCount: 0,
    rptTag: '',
    pageSize: DEFAULT_PAGE_SIZE,
    allDatas: [],
    columns: [],

    getPageDatas(pageIndex) {
      return pageSlice(pager.allDatas, pageIndex, pager.pageSize)
    },

    // Loads a page into the cache: a new report when `reset`, else the rows from the page's offset on
    // (nothing is asked when that row is cached already, unless `force`). Fails with the program's text.
    async loadPageData(reset = true, pageIndex = 0, force = false) {
      const request = pageRequest({ reset, pageIndex, pageSize: pager.pageSize, rptTag: pager.rptTag, body: body() })
      if (!reset && !force && pager.allDatas[request.offset] !== undefined) return
      if (reset) generation++
      const mine = generation
      const reply = await bridgeReply(LocalApiCommonQueryList(api(), request))
      if (mine !== generation) return
      const extra = reply.extra && typeof reply.extra === 'object' ? reply.extra : {}
      const data = Array.isArray(reply.data) ? reply.data : []
      if (extra.reset === true) {
        generation++
        pager.allDatas = [...data]
        pager.rptTag = typeof extra.rpttag === 'string' ? extra.rpttag : String(extra.rpttag ?? '')
        pager.pageSize = replyPageSize(extra.limit)
        pager.totalCount = Number(extra.rptcount) || 0
        pager.pageCount = ceilDiv(pager.totalCount, pager.pageSize)
        pager.columns = Array.isArray(extra.columns) ? extra.columns : []
        return
      }
      const offset = Number(extra.offset) || 0
      const cache = pager.allDatas
      data.forEach((row, i) => {
        cache[offset + i] = row
      })
    },

    setRowData(index, row) {
      pager.allDatas[index] = row
    },

    // Drops the row with absolute number `index` (a deleted task): the rows after it move up one.
    removeRow(index) {
      if (index < 0 || index >= pager.allDatas.length) return
      pager.allDatas.splice(index, 1)
      pager.totalCount = Math.max(0, pager.totalCount - 1)
      pager.pageCount = ceilDiv(pager.totalCount, pager.pageSize)
    },

    // Writes the cached rows of page `pageIndex`, or of the whole report (loading the pages not yet
    // cached first), as a CSV file that the user chooses. Shows its own failures and success.
    async doExport({ all = false, pageIndex = 0, title = '', now } = {}) {
      try {
        let rows
        if (all) {
          const missing = []
          for (let p = 0; p < pager.pageCount; p++) {
            if (pager.allDatas[p * pager.pageSize] === undefined) missing.push(p)
          }
          if (missing.length) {
            Loading.show({ message: LOADING_TEXT })
            for (const p of missing) await pager.loadPageData(false, p)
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
