// The task dialogs in the real window, from the smallest window the program allows up: in every state
// (new, saved with a run state, edited) each button of the dialog lies inside the dialog and the window,
// the dialog itself fits the window (its fields scroll, its buttons stay), nothing in it scrolls
// sideways, and the run menu's entries are in view.
import assert from 'node:assert/strict'
import { join } from 'node:path'

import { e2eTest, screenPicture } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { artifactsDir, waitFor } from './lib/webdriver.mjs'

const SIZES = [
  [580, 500],
  [800, 600],
  [1280, 800],
]

// Enough links that the links field is taller than a small window.
const LINKS = Array.from({ length: 16 }, (_, i) => `https://item.taobao.com/item.htm?id=${8100 + i}&spm=a21n57.1.0.0`)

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

// The faults of the dialog `card` at every size: what lies outside the window or the dialog, what
// scrolls; `expectButtons` are the starts of buttons it shows, `menu` whether its run menu is open.
async function dialogFaults(app, page, card, state, expectButtons, menu = false) {
  const faults = []
  for (const [width, height] of SIZES) {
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

e2eTest('every button of every task dialog stays in the dialog and the window, nothing scrolls sideways', async ({
  launch,
}) => {
  const remote = await startRemote()
  let collector
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    collector = await startCollector(serverPort)
    const add = async (api, data) => {
      const reply = await call('LocalApiAdd', api, Object.keys(data), data, true)
      assert.equal(reply.errcode, 0, JSON.stringify(reply))
      return reply.data
    }
    const enqueue = async (...args) => assert.deepEqual(await call('ExecSearchTaskEnqueue', ...args), { errcode: 0 })

    // Goods and shop searches that have run: a badge, and a run menu (re-run, collect SKUs).
    const searches = [
      { type: 0, name: '窗口商品', search_url: 'https://s.taobao.com/search?q=tea', fetch_sku: 1 },
      {
        type: 1,
        name: '窗口店铺',
        shop_id: 'teashop',
        search_url: 'https://teashop.taobao.com/search.htm?keyword=tea',
        fetch_sku: 1,
      },
    ]
    for (const search of searches) {
      const task = await add('goods_task.add', { platform: 'taobao', max_page: 1, ...search })
      await enqueue(task, 'taobao', search.type, 1, task.search_url)
      await collector.line(`done type=${search.type} id=${task.id} result=finished pages=1`)
    }
    // SKU and review tasks of many links, the first of each collected: a badge, and a run menu
    // (continue, re-run).
    for (const [api, type, name] of [
      ['sku_task', 3, '窗口SKU'],
      ['comment_task', 4, '窗口评价'],
    ]) {
      const task = await add(`${api}.add`, { name, platform: 'taobao', item_urls: LINKS })
      const item = task.item_url_maps[0]
      await enqueue({ id: item.id, task_id: task.id, name, open_type: 0, search_url: item.url }, 'taobao', type, 0, '')
      await collector.line(`done type=${type} id=${item.id} `)
    }

    const faults = []
    const check = (...args) => dialogFaults(app, page, ...args)
    // [route, page prefix, dialog prefix, task name, whether a task that has run may be edited]
    const dialogs = [
      ['/goods_task', 'goods', 'goods-task', '窗口商品', true],
      ['/shop_task', 'goods', 'goods-task', '窗口店铺', true],
      ['/sku_task', 'item', 'item-task', '窗口SKU', false],
      ['/comment_task', 'item', 'item-task', '窗口评价', true],
    ]
    for (const [route, list, prefix, name, editable] of dialogs) {
      const card = `${prefix}-dialog`
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.drawer(route)
      await waitFor(async () => (await page.hash()) === `#${route}`, { message: `the route ${route}` })

      // A new task, its links field filled where it has one.
      await page.click(`${list}-task-add`)
      await page.wait(card)
      if (prefix === 'item-task') await page.paste('item-task-links', LINKS.join('\n'))
      faults.push(...(await check(card, `${route} new`, ['取消', '保存'])))
      await page.click(`${prefix}-cancel`)
      await page.dialogGone()

      // The task that has run: badge, run menu, then edited.
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.click(`${list}-task-query`)
      await page.row(name)
      await page.rowButton(name, `${list}-row-detail`)
      await page.wait(`${prefix}-badge`)
      await page.wait(`${prefix}-exec`, { text: /执行任务/ })
      faults.push(...(await check(card, `${route} saved`, ['编辑', '删除', '执行任务', '退出'])))
      await app.setWindowRect({ width: 1280, height: 800 })
      await page.click(`${prefix}-exec`)
      await waitFor(() => page.settled('.q-menu .q-item'), { message: 'the run menu' })
      faults.push(...(await check(card, `${route} menu`, ['执行任务'], true)))
      await page.clickCss(`[data-test=${prefix}-title]`)
      await waitFor(async () => (await app.findAll('.q-menu')).length === 0, { message: 'the run menu to close' })
      if (prefix === 'goods-task') {
        // The search link's help over the task dialog.
        await page.click('goods-task-search-url-help')
        await page.wait('message-dialog')
        faults.push(...(await check('message-dialog', `${route} help`, ['确定'])))
        await page.click('message-ok')
        const helpGone = async () => (await app.findAll('[data-test=message-dialog]')).length === 0
        await waitFor(helpGone, { message: 'the help to close' })
      }
      if (editable) {
        await page.click(`${prefix}-edit`)
        await page.wait(`${prefix}-save`)
        faults.push(...(await check(card, `${route} editing`, ['取消', '保存'])))
        await page.click(`${prefix}-cancel`)
        await page.wait(`${prefix}-exit`)
      }
      await page.click(`${prefix}-exit`)
      await page.dialogGone()
    }
    assert.deepEqual(faults, [])
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
