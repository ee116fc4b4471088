#!/usr/bin/env node
// Window list benchmark: the goods result page of 100,000 rows in the real window (under Xvfb, driven
// through WebKitWebDriver, signed in against the fake remote service). It prints the time from "查询"
// until the first page shows, next to a plain create-table-as-select of the same rows in the program's
// own database file with the program's connection settings (sqlite3 CLI): three of each, taking turns,
// compared by their medians. It also prints the memory (PSS) of the program with its web processes
// before the first query, after it, and after three more queries.
//
//   node bench/window_list.mjs [build dir] [rows]     (default build/release and 100000)
//
// The build dir needs the targets quillanelocal-automation and fake_remote_service.
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { setTimeout as sleep } from 'node:timers/promises'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const buildDir = resolve(process.argv[2] ?? join(root, 'build/release'))
const rows = Math.max(1, Number(process.argv[3] ?? 100000) || 100000)

// The owner id that the fake remote service gives the demo account.
const USER_ID = '6f1d2c3b4a5948e7a1b2c3d4e5f60718'
const TASK_ID = 'bench0000000000000000000000task1'
// The goods results list's columns and sources, as the program builds its report from them.
const SELECT =
  'a.id,a.task_id,a.platform,p.name platform_name,a.sku_id,a.sku_cate1,a.sku_cate2,a.shop_id,a.item_id,' +
  'a.title,a.pic_path,a.auction_url,a.price,a.price_with_rate,a.real_sales,a.procity,a.nick,a.shop_title,' +
  'a.shop_url,a.page,t.name task_name,a.keywords,cast(0 as int) sku_state,' +
  'cast(null as text) sku_state_name,a.created_at,t.open_type'
const PLAIN_CTAS =
  `create table plain_copy as select row_number() over(order by a.created_at) as rptid,${SELECT} ` +
  'from task_result_goods a inner join goods_task t on a.task_id=t.id left join platform p on a.platform=p.id ' +
  `where a.cuserid = '${USER_ID}' order by a.created_at;`

function findBinary(name) {
  const out = execFileSync('find', [buildDir, '-name', name, '-type', 'f', '-perm', '-u+x'], { encoding: 'utf8' })
  const found = out.split('\n').filter(Boolean)[0]
  if (!found) throw new Error(`${name} not found under ${buildDir}: build it first`)
  return found
}

// The first run starts an X server of its own (the end-to-end tests' runner) and runs itself under it.
if (!process.env.QUILL_BENCH_UNDER_X) {
  const env = {
    ...process.env,
    QUILL_BENCH_UNDER_X: '1',
    QUILL_APP_BIN: findBinary('quillanelocal-automation'),
    QUILL_FAKE_REMOTE_BIN: findBinary('fake_remote_service'),
  }
  const run = spawnSync(
    'bash',
    [join(root, 'tests/e2e/run-e2e.sh'), process.execPath, fileURLToPath(import.meta.url), buildDir, String(rows)],
    { stdio: 'inherit', env },
  )
  process.exit(run.status ?? 1)
}

const { copyProgram, launch, waitFor } = await import('../tests/e2e/lib/webdriver.mjs')
const { signIn, startRemote } = await import('../tests/e2e/lib/task_ui.mjs')

function sqlite(db, sql) {
  return execFileSync('sqlite3', ['-batch', db], { input: `.timeout 30000\n${sql}\n`, encoding: 'utf8' })
}

function seed(db) {
  sqlite(
    db,
    `begin;
     insert into goods_task(id,platform,name,keywords,search_url,cuserid)
       values('${TASK_ID}','taobao','bench task','tea','https://s.example/q=tea','${USER_ID}');
     with recursive n(i) as (select 0 union all select i+1 from n where i < ${rows - 1})
     insert into task_result_goods(id,platform,auction_url,pic_path,title,item_id,sku_id,nick,price,
         price_with_rate,shop_id,shop_url,shop_title,real_sales,procity,task_id,task_type,created_at,page,keywords,cuserid)
       select lower(hex(randomblob(16))),'taobao','https://item.example/'||i,'https://img.example/'||i||'.jpg',
         'Green tea gift box number '||i,'item'||i,'sku'||i,'shop keeper '||i,10.0+i%100,9.0+i%100,
         'shop'||(i%500),'https://shop.example/'||(i%500),'Tea shop',(i%1000)||'+人付款','Zhejiang Hangzhou',
         '${TASK_ID}',0,datetime('2024-05-01','+'||(i/44*7)||' seconds'),1+i/44,'tea','${USER_ID}' from n;
     commit;`,
  )
}

// The settings the program gives each of its connections (the file keeps the write-ahead log itself).
const PROGRAM_SETTINGS = 'pragma synchronous=NORMAL; pragma journal_size_limit=67108864; pragma cache_size=-16384;'

// One plain create-table-as-select in the program's database file beside the running program, in ms.
function plainCtas(db) {
  const out = sqlite(
    db,
    `${PROGRAM_SETTINGS}\n.timer on\n${PLAIN_CTAS}\n.timer off\ndrop table plain_copy;`,
  )
  const m = /Run Time: real ([\d.]+)/.exec(out)
  if (!m) throw new Error(`no timing from sqlite3: ${out}`)
  return Number(m[1]) * 1000
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)]

// PSS in MB of the program (by its executable) and every process below it (its web processes).
function pssMb(binary) {
  const procs = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      let exe = ''
      try {
        exe = readlinkSync(`/proc/${name}/exe`)
      } catch {}
      procs.set(Number(name), { ppid, exe })
    } catch {}
  }
  const mine = new Set([...procs].filter(([, p]) => p.exe === binary).map(([pid]) => pid))
  if (mine.size === 0) throw new Error(`the program ${binary} is not running`)
  for (let grown = true; grown; ) {
    grown = false
    for (const [pid, p] of procs) {
      if (!mine.has(pid) && mine.has(p.ppid)) {
        mine.add(pid)
        grown = true
      }
    }
  }
  let kb = 0
  for (const pid of mine) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))
      if (m) kb += Number(m[1])
    } catch {}
  }
  return { mb: kb / 1024, processes: mine.size }
}

// Clicks "查询" and waits until the table has left its loading state with a full first page; gives the
// time from the click to the frame after that, in ms.
const QUERY = `
  const done = arguments[arguments.length - 1]
  const button = document.querySelector('[data-test=result-query]')
  const start = performance.now()
  button.click()
  const shown = () =>
    !document.querySelector('[data-test=query-table] .q-table--loading') &&
    document.querySelectorAll('[data-test=query-table] tbody tr').length >= Math.min(20, arguments[0]) &&
    /^共\\d+条数据$/.test(document.querySelector('[data-test=query-table-total]')?.textContent.trim() ?? '')
  const check = () => {
    if (shown()) requestAnimationFrame(() => done(performance.now() - start))
    else requestAnimationFrame(check)
  }
  requestAnimationFrame(check)`

const settle = async (app) => {
  // Lets the page's own work and the collection of dropped replies finish before memory is read.
  await sleep(3000)
  await app.execute('return true')
}

const remote = await startRemote()
const program = copyProgram(process.env.QUILL_APP_BIN)
const db = join(program.dir, 'quillane.db')
let session
try {
  const { app, page } = await signIn((binary, options) => launch(program.binary, { ...options, copy: false }), remote)
  session = app
  await app.request('POST', '/timeouts', { script: 600000 })
  await waitFor(
    () => existsSync(db) && sqlite(db, "select count(*) from sqlite_master where name='task_result_goods';").trim() === '1',
    { timeout: 30000, message: 'the program database' },
  )
  seed(db)

  await app.execute("location.hash = '#/task_result_goods?clear_date=1'")
  await page.wait('result-query')
  // The plain create and "查询" take turns on the same file, each after the page has settled, so that
  // neither finds the file's pages cached by a run of its own kind alone.
  const plain = []
  const shown = []
  let before, after
  for (let round = 0; round < 3; round++) {
    await settle(app)
    plain.push(plainCtas(db))
    await settle(app)
    if (round === 0) before = pssMb(program.binary)
    shown.push(await app.request('POST', '/execute/async', { script: QUERY, args: [rows] }))
    if (round === 0) {
      const total = await app.execute(
        "return document.querySelector('[data-test=query-table-total]').textContent.trim()",
      )
      if (total !== `共${rows}条数据`) throw new Error(`the list shows ${total}, not ${rows} rows`)
      await settle(app)
      after = pssMb(program.binary)
    }
  }
  // The memory after three queries beyond the first: the two above and one more.
  const extra = await app.request('POST', '/execute/async', { script: QUERY, args: [rows] })
  await settle(app)
  const afterMore = pssMb(program.binary)
  // The program's share: the same first request straight through the bridge, three times.
  const direct = []
  for (let i = 0; i < 3; i++) {
    direct.push(
      await app.run(`
        const start = performance.now()
        const reply = await window.App.LocalApiCommonQueryList('task_result_goods.list',
          { reset: true, limit: 20, rpttag: '', filter: { task_type: 0 } })
        if (reply.errcode) throw new Error(reply.errmsg)
        return performance.now() - start`),
    )
  }

  const f = (n) => n.toFixed(0).padStart(7)
  console.log(`window_list benchmark: goods result page of ${rows} rows in the real window`)
  const each = (list) => list.map((t) => t.toFixed(0)).join(', ')
  console.log(`plain create-table-as-select (sqlite3, the program's file): ${f(median(plain))} ms (median of ${each(plain)})`)
  console.log(`first page shown after "查询", in turn with it:              ${f(median(shown))} ms (median of ${each(shown)})`)
  console.log(`  one more "查询" before the last memory reading:            ${f(extra)} ms`)
  console.log(`  of which the first request through the bridge alone:      ${f(median(direct))} ms (median of 3)`)
  console.log(`  ratio first page / plain create, medians: ${(median(shown) / median(plain)).toFixed(2)} (target at most 2)`)
  console.log(`PSS of the program and its ${afterMore.processes - 1} web processes:`)
  console.log(`  before the query:          ${f(before.mb)} MB`)
  console.log(`  after the first query:     ${f(after.mb)} MB`)
  console.log(`  after three more queries:  ${f(afterMore.mb)} MB`)
  console.log(`  ratio after three more / after the first: ${(afterMore.mb / after.mb).toFixed(2)} (target at most 1.5)`)
} finally {
  if (session) await session.end()
  await remote.stop()
  rmSync(program.dir, { recursive: true, force: true })
}
