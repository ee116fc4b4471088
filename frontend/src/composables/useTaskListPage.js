// What every task list page does around its table and its task dialog: sets the header title when
// shown, reloads from the first page on "查询", opens the dialog for a row, jumps to a task's results and
// puts the dialog's changes back into the list.
import { onMounted, ref } from 'vue'
import { useRouter } from 'vue-router'
import { useMainStore } from '../stores/main'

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

  function detail(row, index) {
    dialog.value.open(row.id, JSON.parse(JSON.stringify(row)), { rowIndex: index })
  }

  function results(row) {
    router.replace({
      path: resultsPath(),
      query: { autoload: 1, clear_date: 1, task_name: row.name, task_id: row.id },
    })
  }

  // The dialog's record replaces the row it was opened from; a deleted task's row leaves the list.
  function changed(context, record) {
    const index = context?.rowIndex
    if (!(index >= 0)) return
    if (record && record.id) table.value.setPageRowData(index, record)
    else table.value.removePageRow(index)
  }

  return { table, dialog, query, detail, results, changed }
}
