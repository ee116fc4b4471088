// The date-range pickers of the task lists and of the result lists in the real window speak Chinese:
// weekday and month names, the header and the month view, with no word of English.
import assert from 'node:assert/strict'
import { join } from 'node:path'

import { e2eTest, screenPicture } from './lib/harness.mjs'
import { signIn, startRemote } from './lib/task_ui.mjs'
import { artifactsDir, waitFor } from './lib/webdriver.mjs'

const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六']
const MONTHS = '一月 二月 三月 四月 五月 六月 七月 八月 九月 十月 十一月 十二月'.split(' ')

// What the open picker shows: the weekday row, the month and year buttons, the months of the month view
// when it is on show, and all its text (its header too).
const PICKER = `
  const picker = document.querySelector('.q-menu .q-date, .q-dialog .q-date')
  if (!picker) return null
  const texts = (css) => [...picker.querySelectorAll(css)].map((el) => el.textContent.trim())
  // The text on show, icons (drawn from ligature names) left out.
  const walker = document.createTreeWalker(picker, NodeFilter.SHOW_TEXT)
  let all = ''
  while (walker.nextNode()) {
    if (!walker.currentNode.parentElement.closest('.q-icon')) all += walker.currentNode.data + ' '
  }
  return {
    weekdays: texts('.q-date__calendar-weekdays > div'),
    navigation: texts('.q-date__navigation .q-btn'),
    months: texts('.q-date__months-item'),
    all,
  }`

e2eTest('the date-range pickers show Chinese weekday and month names', async ({ launch }) => {
  const remote = await startRemote()
  try {
    const { app, page } = await signIn(launch, remote)
    const month = MONTHS[new Date().getMonth()]
    // [route, the page, the calendar icon, the window]
    const pickers = [
      ['/goods_task', 'goods-task-page', 'task-date-icon', [580, 500]],
      ['/comment_task_result', 'comment-task-result-page', 'result-dates-open', [1280, 800]],
    ]
    for (const [route, pageName, icon, [width, height]] of pickers) {
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.drawer(route)
      await page.wait(pageName)
      await app.setWindowRect({ width, height })
      await page.click(icon)
      const days = await waitFor(
        async () => {
          const shown = await app.execute(PICKER)
          return shown?.weekdays.length === 7 && shown
        },
        { message: `the picker on ${route}` },
      )
      assert.deepEqual(days.weekdays, WEEKDAYS, route)
      assert.ok(days.navigation.includes(month), `${route}: ${JSON.stringify(days.navigation)}`)
      assert.doesNotMatch(days.all, /[A-Za-z]/, route)
      await waitFor(() => page.settled('.q-date'), { message: `the picker on ${route} at rest` })
      await app.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))')
      screenPicture(join(artifactsDir(), `date_picker${route.replaceAll('/', '_')}-${width}x${height}.png`))

      // The month view: every month by its Chinese name.
      await page.clickCss('.q-date__navigation .q-btn:not(.q-btn--round)')
      const months = await waitFor(
        async () => {
          const shown = await app.execute(PICKER)
          return shown?.months.length === 12 && shown
        },
        { message: `the month view on ${route}` },
      )
      assert.deepEqual(months.months, MONTHS, route)
      assert.doesNotMatch(months.all, /[A-Za-z]/, route)

      // A click beside the picker closes it.
      await page.click('page-title')
      await waitFor(async () => (await app.execute(PICKER)) === null, { message: `the picker on ${route} to close` })
    }
  } finally {
    await remote.stop()
  }
})
