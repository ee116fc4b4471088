// What every result page does when it is shown: it sets the header title, applies the route query that
// a task page or another result page sent (clear_date, task_name, task_id, then the page's own keys)
// and, with autoload=1, loads the first page with the filters so set. Without autoload nothing is
// loaded before "查询". Each navigation to the page's path while it is shown (a task dialog on the page
// leads to the same list, with the same query when the filter was changed by hand since) starts the
// filter afresh from its query and reloads the list, as a newly shown page would.
import { nextTick, onBeforeUnmount, onMounted, ref } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { useMainStore } from '../stores/main'
import { emptyRange, queryText, todayRange } from '../utils/resultFilters'

const copy = (value) => JSON.parse(JSON.stringify(value))

// `filter` is the page's reactive filter state (with task_name and task_id), `applyOwn(query)` applies
// the page's own route keys. Gives the table ref and the date range ref.
export function useResultPage({ title, filter, applyOwn = () => {} }) {
  const store = useMainStore()
  const route = useRoute()
  const router = useRouter()
  const table = ref(null)
  const dates = ref(todayRange())
  const initialFilter = copy(filter)
  const path = route.path

  function apply(query) {
    if (queryText(query.clear_date) === '1') dates.value = emptyRange()
    if (query.task_name !== undefined) filter.task_name = queryText(query.task_name)
    if (query.task_id !== undefined) filter.task_id = queryText(query.task_id)
    applyOwn(query)
  }

  onMounted(async () => {
    store.title = title()
    apply(route.query)
    if (queryText(route.query.autoload) === '1') {
      await nextTick()
      table.value?.loadData(true)
    }
  })

  // Every navigation that lands here, a forced one to the address on show included (a change of the
  // address alone would miss it); a navigation to another page is that page's business.
  const stopListening = router.afterEach(async (to, from, failure) => {
    if (failure || to.path !== path) return
    Object.assign(filter, copy(initialFilter))
    dates.value = todayRange()
    apply(to.query)
    await nextTick()
    table.value?.loadData(true)
  })
  onBeforeUnmount(stopListening)

  return { table, dates, search: () => table.value?.loadData(true) }
}
