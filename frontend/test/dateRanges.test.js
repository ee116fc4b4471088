import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Quasar } from 'quasar'

import TaskDateRangeInput from '../src/components/TaskDateRangeInput.vue'
import ResultDateFilter from '../src/components/ResultDateFilter.vue'

// The days the open picker marks as chosen (alone or as a range's ends and inside).
async function markedDays(component, range, openIcon, picker) {
  document.body.innerHTML = ''
  mount(component, { attachTo: document.body, props: { modelValue: range }, global: { plugins: [[Quasar, {}]] } })
  document.querySelector(`[data-test=${openIcon}]`).click()
  await flushPromises()
  const shown = document.querySelector(`[data-test=${picker}]`)
  expect(shown).not.toBeNull()
  return [...shown.querySelectorAll('.q-date__calendar-item')]
    .filter((day) => /q-date__range/.test(day.className) || day.querySelector('.q-btn--unelevated'))
    .map((day) => day.textContent.trim())
}

describe('the date-range pickers', () => {
  it.each([
    ['task lists, one day', TaskDateRangeInput, 'task-date-icon', 'task-date-picker', ['2026/12/13', '2026/12/13'], ['13']],
    ['task lists, three days', TaskDateRangeInput, 'task-date-icon', 'task-date-picker', ['2026/12/11', '2026/12/13'], ['11', '12', '13']],
    ['result lists, one day', ResultDateFilter, 'result-dates-open', 'result-dates-picker', ['2026/12/13', '2026/12/13'], ['13']],
    ['result lists, three days', ResultDateFilter, 'result-dates-open', 'result-dates-picker', ['2026/12/11', '2026/12/13'], ['11', '12', '13']],
  ])('mark the field\'s range when they open (%s)', async (_, component, icon, picker, [from, to], days) => {
    expect(await markedDays(component, { from, to }, icon, picker)).toEqual(days)
  })
})
