// The home page's queue card and the task queue page in the real window, with the fake remote service
// and the fake collector: the counts, the listing, one repetition however often the page is shown, and
// a page that lists the queue but never takes anything out of it.
import assert from 'node:assert/strict'

import { e2eTest } from './lib/harness.mjs'
import { signIn, startCollector, startRemote } from './lib/task_ui.mjs'
import { waitFor } from './lib/webdriver.mjs'

const LINKS = [
  ['taobao', 'https://s.taobao.com/search?q=%E8%8C%B6&e2e=1'],
  ['jd', 'https://search.jd.com/Search?keyword=tea&e2e=2'],
  ['taobao', 'https://s.taobao.com/search?q=%E8%8C%B6&e2e=3'],
]

// Keeps the start time of every bridge call by method, as window.__calls[method]. The bound object is
// frozen, so the calls are seen where they leave the page: at the bridge's message channel.
function recordCalls(app) {
  return app.execute(`
    if (window.__calls) return
    window.__calls = {}
    const channel = window.webkit.messageHandlers.quillbridge
    const post = channel.postMessage.bind(channel)
    channel.postMessage = (text) => {
      try {
        const message = JSON.parse(text)
        if (message.t === 'call') (window.__calls[message.method] ||= []).push(Date.now())
      } catch {}
      return post(text)
    }`)
}
const callTimes = (app, method) => app.execute('return window.__calls[arguments[0]] || []', method)
const now = (app) => app.execute('return Date.now()')

e2eTest('the queue card and the queue page show what waits, keep one repetition and take nothing out', async ({
  launch,
}) => {
  const remote = await startRemote()
  const collectors = []
  try {
    const { app, page, call, serverPort } = await signIn(launch, remote)
    const waitHash = (hash) =>
      waitFor(async () => (await page.hash()) === hash, { message: `the route ${hash}` })
    // Nothing queued and no collector: the card's two counts are zero.
    assert.equal(await page.hash(), '#/')
    await page.wait('page-title', { text: '首页' })
    await page.wait('home-waiting-count', { text: '0个' })
    await page.wait('home-running-count', { text: '0页' })

    // A collector that says it is busy with ten pages: the program sends it nothing, so what is queued
    // stays queued.
    const busy = await startCollector(serverPort, ['--busy', '10'])
    collectors.push(busy)
    await busy.line('sent taskcount-10')
    await waitFor(async () => (await call('ExecTaskQueueSum')).pageCount === 10, { message: 'the running count' })
    // One task a request (a task has one request on its way at a time), and pages 1 to 3, so that the
    // collector's lines tell the requests apart.
    const addTask = async (name, link) => {
      const added = await call('LocalApiAdd', 'goods_task.add', [], {
        type: 0,
        name,
        platform: 'taobao',
        keywords: '茶',
        max_page: 1,
        search_url: link,
      }, true)
      assert.equal(added.errcode, 0, JSON.stringify(added))
      return added.data
    }
    const tasks = []
    for (const [i, [platform, link]] of LINKS.entries()) {
      tasks.push(await addTask(`排队任务${i + 1}`, link))
      assert.deepEqual(await call('ExecSearchTaskEnqueue', tasks[i], platform, 0, i + 1, link), { errcode: 0, data: 'queued' })
    }
    await page.wait('home-waiting-count', { text: '3个' })
    await page.wait('home-running-count', { text: '10页' })

    // The card leads to the queue page, which lists the three requests in queue order.
    await page.click('home-waiting')
    await waitHash('#/task_queue')
    await page.wait('page-title', { text: '任务执行序列' })
    await page.wait('queue-total', { text: '共3条数据' })
    const listed = () =>
      app.execute("return [...document.querySelectorAll('[data-test=queue-link]')].map((a) => a.textContent.trim())")
    assert.deepEqual(await listed(), LINKS.map(([, link]) => link))
    const platforms = await app.execute(
      "return [...document.querySelectorAll('[data-test=queue-table] tbody tr')].map((tr) => tr.cells[0].textContent.trim())",
    )
    assert.deepEqual(platforms, ['taobao', 'jd', 'taobao'])

    // Left and shown again three times: one repetition, every call at least 2 s after the one before.
    await recordCalls(app)
    await waitFor(async () => (await callTimes(app, 'ExecSearchTaskQueueDatas')).length > 0, {
      message: 'a call seen at the bridge',
    })
    for (let i = 0; i < 3; i++) {
      await page.drawer('/task_result_goods')
      await waitHash('#/task_result_goods')
      await page.drawer('/task_queue')
      await waitHash('#/task_queue')
    }
    const shownAt = await now(app)
    const times = await waitFor(
      async () => {
        const all = (await callTimes(app, 'ExecSearchTaskQueueDatas')).filter((t) => t >= shownAt - 100)
        return all.length >= 4 && all
      },
      { timeout: 30000, message: 'four calls of the queue listing' },
    )
    for (let i = 1; i < times.length; i++) {
      assert.ok(times[i] - times[i - 1] >= 1950, `calls ${times.join(', ')} come closer than 2 s`)
    }

    // Once the page is left it asks no more (the home card asks twice meanwhile, so 2 s have passed).
    await page.drawer('/')
    await waitHash('#/')
    const leftAt = await now(app)
    await waitFor(
      async () => (await callTimes(app, 'ExecTaskQueueSum')).filter((t) => t > leftAt).length >= 2,
      { timeout: 20000, message: 'the home card asking twice' },
    )
    assert.deepEqual((await callTimes(app, 'ExecSearchTaskQueueDatas')).filter((t) => t > leftAt), [])

    // Back on the queue page while a collector with time takes the requests: one request goes out every
    // 3 s and the page asks every 2 s, so it shows the queue at each length on the way down, always the
    // tail of the queue, and the collector gets all three, in order. Every list the page shows is
    // written down in the page itself, however briefly it is there.
    await page.click('home-waiting')
    await page.wait('queue-total', { text: '共3条数据' })
    await app.execute(`
      const links = () => [...document.querySelectorAll('[data-test=queue-link]')].map((a) => a.textContent.trim())
      window.shownQueues = [links()]
      new MutationObserver(() => {
        const now = links()
        if (JSON.stringify(now) !== JSON.stringify(window.shownQueues.at(-1))) window.shownQueues.push(now)
      }).observe(document.querySelector('[data-test=task-queue-page]'), { childList: true, subtree: true, characterData: true })`)
    await busy.stop()
    const worker = await startCollector(serverPort)
    collectors.push(worker)
    const shownQueues = await waitFor(
      async () => {
        const shown = await app.execute('return window.shownQueues')
        return shown.at(-1).length === 0 && shown
      },
      { timeout: 60000, message: 'the queue to empty' },
    )
    assert.deepEqual(
      shownQueues,
      [LINKS, LINKS.slice(1), LINKS.slice(2), []].map((tail) => tail.map(([, link]) => link)),
      'the page shows the queue at each length while it empties',
    )
    await page.wait('queue-total', { text: '共0条数据' })
    // A probe request queued after them: once the collector has it, a request sent twice would have
    // come before it.
    const probe = 'https://s.taobao.com/search?q=%E8%8C%B6&e2e=probe'
    const probeTask = await addTask('排队任务探针', probe)
    assert.deepEqual(await call('ExecSearchTaskEnqueue', probeTask, 'taobao', 0, 9, probe), { errcode: 0, data: 'queued' })
    const received = await worker.count('recv request type=0', 4)
    assert.deepEqual(received, [
      ...tasks.map((task, i) => `recv request type=0 id=${task.id} page=${i + 1}`),
      `recv request type=0 id=${probeTask.id} page=9`,
    ])
  } finally {
    for (const c of collectors) await c.stop()
    await remote.stop()
  }
})
