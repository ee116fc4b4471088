// The shell in its real window: the bridge, events, close rules, navigation and window size, on a small
// test page whose bound object exercises them.
import assert from 'node:assert/strict'
import { after, before } from 'node:test'

import { e2eTest, openedUrls, programs, x11 } from './lib/harness.mjs'
import { launch, waitFor } from './lib/webdriver.mjs'

// One window serves the tests that leave it open.
let host

before(async () => {
  host = await launch(programs.shellHost)
  await host.waitForElement('#heading', { text: '壳测试页' })
})
after(async () => host && (await host.end()))

e2eTest('a call reaches the bound method and its JSON result comes back unchanged', async () => {
  const value = {
    nested: [1, 2.5, null, true, { deep: '深' }],
    tricky: '</script><script>alert(1)</script>\u2028\u2029"\'\\',
  }
  const reply = await host.run('return await window.App.Echo(...args)', '你好', 42, value)
  assert.deepEqual(reply, { text: '你好', number: 42, value })
  assert.equal(await host.run("return await window.App.Sum(['a', 'b', null], 40)"), 43)
})

e2eTest('a failed, malformed or unknown call is rejected with its error text', async () => {
  const outcome = (call) => host.run(`try { return ['ok', await ${call}] } catch (e) { return ['rejected', e] }`)
  assert.deepEqual(await outcome("window.App.Fail('出错了')"), ['rejected', '出错了'])
  assert.deepEqual(await outcome('window.App.Echo(1, 2, 3)'), ['rejected', 'argument 1: expected text, got integer'])
  assert.deepEqual(await outcome('window.App.Echo()'), ['rejected', 'expected 3 arguments, got 0'])
  // Only the bound methods exist: lifecycle hooks and other names are not callable, even by a raw message.
  assert.equal(await host.execute('return typeof window.App.Startup'), 'undefined')
  const raw = await host.run(`
    try {
      await window.webkit.messageHandlers.quillbridge.postMessage(JSON.stringify({ t: 'call', method: 'Startup', args: [] }))
      return 'called'
    } catch (e) { return e.message }`)
  assert.equal(raw, 'unknown method: Startup')
})

e2eTest('calls run on threads of their own, so a waiting call does not hold up the next', async () => {
  const released = await host.run(`
    const waiting = window.App.WaitFor('k')
    await window.App.Release('k')
    return await waiting`)
  assert.equal(released, true)
})

e2eTest('events travel each way in the order they were sent', async () => {
  await host.execute("window.offTick = window.listen('tick')")
  await host.run("await window.App.EmitSequence('tick', 200)")
  const ticks = await waitFor(
    async () => {
      const got = await host.execute("return window.seen.events['tick']")
      return got.length === 200 && got
    },
    { message: '200 ticks in the page' },
  )
  assert.deepEqual(
    ticks,
    Array.from({ length: 200 }, (_, i) => [i, `第${i}`]),
  )

  await host.execute("for (let i = 0; i < 200; i++) window.runtime.EventsEmit('page-event', i, { n: i })")
  const received = await waitFor(
    async () => {
      const got = await host.run('return await window.App.ReceivedEvents()')
      return got.length === 200 && got
    },
    { message: '200 page events at the native side' },
  )
  assert.deepEqual(
    received,
    Array.from({ length: 200 }, (_, i) => [i, { n: i }]),
  )

  // After EventsOff the page's listeners hear nothing more.
  await host.execute("window.runtime.EventsOff('tick'); window.listen('probe')")
  await host.run("await window.App.EmitSequence('tick', 3)")
  await host.run("await window.App.EmitSequence('probe', 1)")
  await waitFor(() => host.execute("return window.seen.events['probe'].length === 1"), { message: 'the probe' })
  assert.equal((await host.execute("return window.seen.events['tick']")).length, 200)
})

e2eTest('a close is refused until the page confirms it, then the window closes', async ({ launch }) => {
  const others = (await x11.windows()).map((w) => w.id)
  const own = await launch(programs.shellHost)
  await own.waitForElement('#heading', { text: '壳测试页' })
  const window = await waitFor(() => x11.find((w) => w.title === 'shell test host' && !others.includes(w.id)), {
    message: 'the window',
  })
  await x11.close(window.id) // the window manager's close button
  await waitFor(() => own.execute('return window.seen.beforeClose === 1'), { message: 'the first before-close' })
  await own.execute('window.runtime.Quit()') // a quit passes through the same hook
  await waitFor(() => own.execute('return window.seen.beforeClose === 2'), { message: 'the second before-close' })
  assert.ok(await x11.find((w) => w.id === window.id), 'the window is still there')

  // The window may be gone before WebDriver hears back from the script.
  await own.execute("window.runtime.EventsEmit('confirm-close')").catch(() => {})
  await waitFor(() => own.hasFile('shutdown.json'), { message: 'the shutdown hook' })
  assert.deepEqual(JSON.parse(own.readFile('shutdown.json')), { refused: 2, domReady: 1 })
  assert.equal(await x11.find((w) => w.id === window.id), undefined)
})

e2eTest('the view stays on the app origin; http(s) links go to the browser, others nowhere', async () => {
  const start = openedUrls().length
  await host.execute("location.href = 'https://example.com/by-script'")
  await host.click('#external')
  await host.click('#new-window')
  await host.execute("window.open('https://example.com/popup')")
  await host.execute("window.runtime.BrowserOpenURL('https://example.com/runtime')")
  await host.run("await window.App.OpenLink('http://example.com/native')")
  await host.click('#file')
  await host.execute("location.href = 'data:text/html,<h1>x</h1>'")
  await host.execute("window.runtime.BrowserOpenURL('javascript:alert(1)')")
  await host.execute("window.runtime.BrowserOpenURL('file:///etc/hostname')")
  // Barriers: a link clicked and an address handed over after all of the above. The shell decides in
  // order, so once both have reached the browser, every navigation above has been decided and any
  // address it wrongly handed on would have reached the browser too. Only then does a look at the
  // page tell whether it stayed: WebDriver answers with the address once a navigation that was let
  // through has ended.
  await host.click('#external')
  await host.execute("window.runtime.BrowserOpenURL('https://example.com/barrier')")
  const expected = [
    'https://example.com/by-script',
    'https://example.com/docs/help.html',
    'https://example.com/new',
    'https://example.com/runtime',
    'http://example.com/native',
    'https://example.com/barrier',
  ]
  const opened = await waitFor(
    () => {
      const urls = openedUrls().slice(start)
      const helpTwice = urls.filter((u) => u === 'https://example.com/docs/help.html').length === 2
      return helpTwice && expected.every((u) => urls.includes(u)) && urls
    },
    { message: 'the links at the browser' },
  )
  assert.equal(await host.url(), 'app://localhost/', 'the page stays')
  assert.equal(await host.text('#heading'), '壳测试页')
  assert.ok(opened.every((u) => u.startsWith('http')), `only http(s) opened: ${opened}`)
  assert.equal((await x11.windows()).filter((w) => w.mapped && w.title === 'shell test host').length, 1)

  // Pages of the app origin load and keep the bridge.
  await host.click('#inside')
  await host.waitForElement('#heading', { text: '第二页' })
  assert.equal(await host.execute('return typeof window.App.Echo'), 'function')
})

e2eTest('the window opens at 800 x 600 and never gets smaller than 580 x 500', async () => {
  const opened = await host.windowRect()
  assert.equal(opened.width, 800)
  assert.equal(opened.height, 600)
  const shrunk = await host.setWindowRect({ width: 300, height: 200 })
  assert.equal(shrunk.width, 580)
  assert.equal(shrunk.height, 500)
  const grown = await host.setWindowRect({ width: 1000, height: 700 })
  assert.equal(grown.width, 1000)
  assert.equal(grown.height, 700)
})

e2eTest('native dialogs block the calling method until answered', async () => {
  await host.execute("window.question = window.App.AskQuestion('问一下')")
  const question = await waitFor(() => x11.find((w) => w.title === '问一下'), { message: 'the message dialog' })
  await x11.close(question.id)
  assert.equal(await host.run('return await window.question'), '取消')

  await host.execute("window.save = window.App.AskSavePath('导出文件')")
  const save = await waitFor(() => x11.find((w) => w.title === '导出文件'), { message: 'the save dialog' })
  await x11.close(save.id)
  assert.equal(await host.run('return await window.save'), '')

  await host.run("await window.App.SetTitle('新标题')")
  await waitFor(() => x11.find((w) => w.title === '新标题'), { message: 'the new title' })
})
