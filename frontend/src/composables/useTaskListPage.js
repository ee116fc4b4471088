// What every task list page does around its table and its task dialog: sets the header title when
// shown, reloads from the first page on "查询", opens the dialog for a row, jumps to a task's results and
// puts the dialog's changes back into the list.
import { onMounted, ref } from 'vue'
import { useRouter } from 'vue-router'
import { useMainStore } from '../stores/main'

// The time fields of a task row. The list shows them as stored ("YYYY-MM-DD HH:MM:SS", or the stored
// update stamp), a task's record as "YYYY-MM-DD HH:MM:SS.mmm".
export const TASK_TIME_KEYS = Object.freeze(['created_at', 'updated_at', 'start_at', 'finished_at'])
const SECOND_LENGTH = 'YYYY-MM-DD HH:MM:SS'.length

// A time of the record in the list's form: the row's own text while it names the same second.
function listTime(own, value) {
  if (value === undefined || value === null) return null
  const text = String(value)
  if (own !== undefined && own !== null && String(own).slice(0, SECOND_LENGTH) === text.slice(0, SECOND_LENGTH)) {
    return own
  }
  return text.slice(0, SECOND_LENGTH)
}

const copyValue = (value) => (value !== null && typeof value === 'object' ? JSON.parse(JSON.stringify(value)) : value)

// A list row brought up to a task's record: a new row with the row's own keys only (list-only ones
// such as rptid as they were), each taken from the record where it has it, times in the list's form.
// Shares nothing with either.
export function listRowOf(row, record) {
  const next = {}
  for (const [key, own] of Object.entries(row)) {
    if (!Object.hasOwn(record, key)) next[key] = copyValue(own)
    else if (TASK_TIME_KEYS.includes(key)) next[key] = listTime(own, record[key])
    else next[key] = copyValue(record[key])
  }
  return next
}

// `title()` gives the header title, `resultsPath()` the route of the task's result page. Gives the table
// and dialog refs and the handlers the page's template binds.
export function useTaskListPage({ title, resultsPath }) {
  const store = useMainStore()
  const router = useRouter()
  const table = ref(null)
  const dialog = ref(null)

  onMounted(() => {
    store.title = title()
  })

  function query() {
    table.value.loadData(true)
  }

  // The context holds the row's task id beside its position: the list may be queried again while the
  // dialog stands open, and the position then holds another task's row.
  function detail(row, index) {
    dialog.value.open(row.id, JSON.parse(JSON.stringify(row)), { rowIndex: index, id: row.id })
  }

  function results(row) {
    router.replace({
      path: resultsPath(),
      query: { autoload: 1, clear_date: 1, task_name: row.name, task_id: row.id },
    })
  }

  // The row the dialog was opened from shows the task's record in the list's own form (a row of
  // another task at that place is left alone); a deleted or vanished task's row leaves the list, found
  // by the task's id wherever the page now shows it.
  function changed(context, record) {
    const index = context?.rowIndex
    if (!(index >= 0)) return
    if (!(record && record.id)) {
      const id = context.id
      const position = id === undefined || id === null ? -1 : table.value.pageRowPosition(id)
      if (position >= 0) table.value.removePageRow(position)
      return
    }
    const row = table.value.pageRow(index)
    if (row && String(row.id) === String(record.id)) table.value.setPageRowData(index, listRowOf(row, record))
  }

  return { table, dialog, query, detail, results, changed }
}
