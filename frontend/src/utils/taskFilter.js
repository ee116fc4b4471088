// Shared pieces of the task list pages' filters.

// Today's local date as "YYYY/MM/DD".
export function todayText(now = new Date()) {
  const two = (n) => String(n).padStart(2, '0')
  return `${now.getFullYear()}/${two(now.getMonth() + 1)}/${two(now.getDate())}`
}

// A date range of the filter bar, today to today.
export function todayRange(now = new Date()) {
  const today = todayText(now)
  return { from: today, to: today }
}

// The range as the list filter's created_begin / created_end ("YYYY-MM-DD").
export function createdRange(range) {
  return {
    created_begin: String(range?.from ?? '').replaceAll('/', '-'),
    created_end: String(range?.to ?? '').replaceAll('/', '-'),
  }
}

// The operations column that the task lists add after the list's own columns.
export const operationsColumn = { name: '_opn', field: '_opn', label: '操作', align: 'left' }

export function withOperations(columns) {
  return columns && columns.length ? [...columns, operationsColumn] : columns
}
