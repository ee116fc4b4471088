// One goods search task from start to finish in the real program, with the fake remote service and the
// fake browser collector: sign in, add the task, start the collector server, queue page 1, and see
// every page collected, stored and listed through the bridge.
import assert from 'node:assert/strict'

import { e2eTest, programs } from './lib/harness.mjs'
import { startCollector, startRemote } from './lib/task_ui.mjs'
import { freePort, waitFor } from './lib/webdriver.mjs'

const MAX_PAGE = 3
const ROWS_PER_PAGE = 3

e2eTest('a goods task is collected page by page and listed with its run state', async ({ launch }) => {
  const remote = await startRemote()
  let collector
  try {
    const remoteBase = remote.base
    const app = await launch(programs.app, { args: ['--automation', '--remote-base-url', remoteBase] })
    await waitFor(() => app.execute('return typeof window.App?.SetZqSession === "function"'), {
      message: 'the bridge in the page',
    })
    const call = (method, ...args) => app.run(`return await window.App[args[0]](...args.slice(1))`, method, ...args)

    // Sign in: the page hands over the session it got from the remote service, then tells the program.
    const control = await fetch(`${remoteBase}/__control/session`, { method: 'POST' })
    const session = (await control.json()).data.session_id
    assert.equal(await call('SetZqSession', session), null)
    await app.run("window.runtime.EventsEmit('qlapp-login')")
    const auth = await call('GetAuthData')
    assert.equal(auth.errcode, 0)
    assert.ok(auth.data.userId, JSON.stringify(auth))
    assert.equal(await call('ApiUrlBase'), remoteBase)

    const added = await call(
      'LocalApiAdd',
      'goods_task.add',
      [],
      {
        type: 0,
        name: '端到端采集',
        platform: 'taobao',
        keywords: '茶',
        max_page: MAX_PAGE,
        search_url: 'https://s.taobao.com/search?q=%E8%8C%B6',
      },
      true,
    )
    assert.equal(added.errcode, 0, JSON.stringify(added))
    const task = added.data
    assert.equal(task.run_state, 0)

    // The collector server: its call stays open while it serves.
    const port = await freePort()
    await app.run('window.App.StartHttpServer(args[0]).then((r) => (window.serverReply = r)); return true', port)
    await waitFor(() => call('IsHttpServerRunning'), { message: 'the collector server' })

    collector = await startCollector(port, ['--exit-after', '1'])
    const apiinfo = await collector.line('apiinfo ')
    assert.equal(apiinfo, `apiinfo apiUrlBase=${remoteBase} zqsession=set zskey=valid`)

    const queued = await call('ExecSearchTaskEnqueue', task, task.platform, task.type, 1, `${task.search_url}&s=0`)
    assert.deepEqual(queued, { errcode: 0, data: 'queued' })

    // The dispatch worker sends page 1; the collector goes on to the last page with the program's answers.
    await collector.line(`done type=0 id=${task.id} result=finished pages=${MAX_PAGE}`, 60000)
    assert.ok(collector.lines.some((l) => l.startsWith(`recv request type=0 id=${task.id} page=1`)), collector.output())
    for (let page = 1; page <= MAX_PAGE; page++) {
      assert.ok(
        collector.lines.some((l) => l.includes(`任务[端到端采集]正在执行，已完成${page}/${MAX_PAGE}页`)),
        `progress notice for page ${page}\n${collector.output()}`,
      )
    }
    const sum = await call('ExecTaskQueueSum')
    assert.equal(sum.data, null)

    // The task list shows it finished with every page.
    const listed = await waitFor(
      async () => {
        const list = await call('LocalApiCommonQueryList', 'goods_task.list', { reset: true, limit: 20, filter: {} })
        assert.equal(list.errcode, 0, JSON.stringify(list))
        const row = list.data.find((r) => r.id === task.id)
        return row && row.run_state === 3 && row
      },
      { timeout: 20000, message: 'the task listed as finished' },
    )
    assert.equal(listed.run_state_name, '执行成功')
    assert.equal(listed.finished_pages, MAX_PAGE)

    // Every page's rows, in the result list.
    const results = await call('LocalApiCommonQueryList', 'task_result_goods.list', {
      reset: true,
      limit: 20,
      filter: { task_id: task.id },
    })
    assert.equal(results.errcode, 0, JSON.stringify(results))
    assert.equal(results.extra.rptcount, MAX_PAGE * ROWS_PER_PAGE)
    const titles = results.data.map((r) => r.title).sort()
    const expected = []
    for (let p = 1; p <= MAX_PAGE; p++) for (let i = 1; i <= ROWS_PER_PAGE; i++) expected.push(`测试商品 第${p}页 第${i}件`)
    assert.deepEqual(titles, expected.sort())

    // Stopping the server ends the open start call.
    assert.deepEqual(await call('StopHttpServer'), { errcode: 0 })
    const serverReply = await waitFor(() => app.execute('return window.serverReply'), { message: 'the start reply' })
    assert.deepEqual(serverReply, { errcode: -1, errmsg: 'http: Server closed' })
  } finally {
    if (collector) await collector.stop()
    await remote.stop()
  }
})
