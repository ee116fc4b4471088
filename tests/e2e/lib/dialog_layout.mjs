// The layout of a dialog in the real window at several window sizes: what of it lies outside the
// window or the dialog, and what scrolls where it should not. A picture of the screen is kept at each
// size.
//
//   const faults = await dialogFaults(app, page, 'goods-task-dialog', '/goods_task saved', ['编辑', '退出'])
//   assert.deepEqual(faults, [])
import { join } from 'node:path'

import { screenPicture } from './harness.mjs'
import { artifactsDir, waitFor } from './webdriver.mjs'

export const SIZES = [
  [580, 500],
  [800, 600],
  [1280, 800],
]

// Where the dialog, its buttons and an open menu lie, what in the dialog scrolls sideways (fields are
// left out: a long value scrolls inside its input without a scroll bar) and what under it could scroll.
const MEASURE = `
  const card = document.querySelector('[data-test=' + arguments[0] + ']')
  if (!card) return null
  const box = (el) => {
    const r = el.getBoundingClientRect()
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
  }
  const inner = card.closest('.q-dialog__inner')
  const sideways = [inner, ...inner.querySelectorAll('*')]
    .filter((el) => el.tagName !== 'INPUT' && el.scrollWidth > el.clientWidth + 1)
    .filter((el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowX))
    .map((el) => (el.dataset.test || el.className || el.tagName) + ' ' + el.scrollWidth + '>' + el.clientWidth)
  const page = document.scrollingElement
  if (page.scrollWidth > page.clientWidth) sideways.push('page ' + page.scrollWidth + '>' + page.clientWidth)
  // The page under the dialog shows no scroll bar: the web view draws them over the dialog.
  const scrolls = (overflow, content, box) => ['auto', 'scroll'].includes(overflow) && content > box + 1
  const under = [...document.querySelectorAll('#q-app *')]
    .filter((el) => {
      const style = getComputedStyle(el)
      return (
        scrolls(style.overflowX, el.scrollWidth, el.clientWidth) ||
        scrolls(style.overflowY, el.scrollHeight, el.clientHeight)
      )
    })
    .map((el) => el.className)
  const buttons = [...card.querySelectorAll('.q-btn')].map((b) => ({ text: b.textContent.trim(), ...box(b) }))
  const menu = document.querySelector('.q-menu')
  return {
    width: innerWidth,
    height: innerHeight,
    card: box(card),
    cardScrolls: card.scrollHeight > card.clientHeight + 1,
    buttons,
    sideways,
    under,
    menu: menu ? [...menu.querySelectorAll('.q-item')].map((i) => ({ text: i.textContent.trim(), ...box(i) })) : null,
  }`

// The faults of the dialog `card` at every size of `sizes`: what lies outside the window or the dialog,
// what scrolls; `expectButtons` are the starts of buttons it shows, `menu` whether its run menu is open.
export async function dialogFaults(app, page, card, state, expectButtons, menu = false, sizes = SIZES) {
  const faults = []
  for (const [width, height] of sizes) {
    await app.setWindowRect({ width, height })
    const sized = () => app.execute('return innerWidth === arguments[0] && innerHeight === arguments[1]', width, height)
    await waitFor(sized, { message: `the window at ${width}×${height}` })
    await waitFor(() => page.settled(`[data-test=${card}]`), { message: `the dialog ${card} at rest` })
    await app.execute('return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))')
    const m = await app.execute(MEASURE, card)
    const fault = (what) => faults.push(`${state} at ${width}×${height}: ${what}`)
    if (!m) {
      fault('no dialog')
      continue
    }
    screenPicture(join(artifactsDir(), `task_dialog${state.replace(/[^A-Za-z0-9]+/g, '_')}-${width}x${height}.png`))
    const within = (r, outer) =>
      r.left >= outer.left - 0.5 &&
      r.right <= outer.right + 0.5 &&
      r.top >= outer.top - 0.5 &&
      r.bottom <= outer.bottom + 0.5
    const view = { left: 0, top: 0, right: width, bottom: height }
    if (!within(m.card, view)) fault(`the dialog reaches out of the window ${JSON.stringify(m.card)}`)
    if (m.cardScrolls) fault('the dialog scrolls as a whole')
    if (m.sideways.length > 0) fault(`sideways scrolling: ${m.sideways.join(', ')}`)
    if (m.under.length > 0) fault(`scroll bars under the dialog: ${m.under.join(', ')}`)
    const texts = m.buttons.map((b) => b.text)
    for (const text of expectButtons) if (!texts.some((t) => t.startsWith(text))) fault(`no button ${text}: ${texts}`)
    for (const b of m.buttons) {
      if (!within(b, m.card)) fault(`the button ${b.text} reaches out of the dialog ${JSON.stringify([b, m.card])}`)
      if (!within(b, view)) fault(`the button ${b.text} reaches out of the window ${JSON.stringify(b)}`)
    }
    if (menu) {
      if (!m.menu || m.menu.length === 0) fault('no run menu')
      else for (const item of m.menu) if (!within(item, view)) fault(`the menu entry ${item.text} out of the window`)
    }
  }
  return faults
}
