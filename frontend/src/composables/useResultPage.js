// What every result page does when it is shown: it sets the header title, applies the route query that
// a task page or another result page sent (clear_date, task_name, task_id, then the page's own keys)
// and, with autoload=1, loads the first page with the filters so set. Without autoload nothing is
// loaded before "查询".
import { nextTick, onMounted, ref } from 'vue'
import { useRoute } from 'vue-router'
import { useMainStore } from '../stores/main'
import { emptyRange, queryText, todayRange } from '../utils/resultFilters'

// `filter` is the page's reactive filter state (with task_name and task_id), `applyOwn(query)` applies
// the page's own route keys. Gives the table ref and the date range ref.
export function useResultPage({ title, filter, applyOwn = () => {} }) {
  const store = useMainStore()
  const route = useRoute()
  const table = ref(null)
  const dates = ref(todayRange())

  onMounted(async () => {
    store.title = title()
    const query = route.query
    if (queryText(query.clear_date) === '1') dates.value = emptyRange()
    if (query.task_name !== undefined) filter.task_name = queryText(query.task_name)
    if (query.task_id !== undefined) filter.task_id = queryText(query.task_id)
    applyOwn(query)
    if (queryText(query.autoload) === '1') {
      await nextTick()
      table.value?.loadData(true)
    }
  })

  return { table, dates, search: () => table.value?.loadData(true) }
}
