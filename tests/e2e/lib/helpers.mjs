// Helper programs that a test runs beside the program under test (the fake remote service, the fake
// collector): their output lines are kept, and they end when their standard input closes, so a test
// that dies does not leave them behind.
//
// A helper that ends while the test still needs it (it crashed, could not start, or ended in a way it
// never ends by itself) fails the test at once: every wait of the test gives up with the helper's exit
// status and output instead of waiting out its time, and a test that has no wait left fails at its end.
import { spawn } from 'node:child_process'
import { basename } from 'node:path'
import { createInterface } from 'node:readline'

import { WAIT_TIMEOUT_MS, abandonWait, helperFailed, waitFor } from './webdriver.mjs'

// Every helper started in this process, oldest first.
export const startedHelpers = []

const clock = (ms) => new Date(ms).toISOString().slice(11, 23)

// Starts `binary` with `args` and `--exit-on-stdin-eof`. `name` names it in messages; `endsByItself`
// tells whether an end with this exit status (or signal) is one the test may cause or ask for, e.g.
// a fake collector told to leave after N requests. Any other end before stop() is a failure.
export function startHelper(binary, args, { name = basename(binary), endsByItself = () => false } = {}) {
  const started = Date.now()
  const child = spawn(binary, [...args, '--exit-on-stdin-eof'], { stdio: ['pipe', 'pipe', 'pipe'] })
  const lines = []
  const arrivals = [] // when each line came, for a failed test's report
  let stderr = ''
  let stopping = false
  let stoppedAt = null
  let end = null // { at, code, signal, error } once it has ended and its output has been read
  let releaseFailure = () => {}
  let resolveEnded
  const ended = new Promise((resolve) => (resolveEnded = resolve))

  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line)
    arrivals.push(Date.now())
  })
  child.stderr.setEncoding('utf8')
  child.stderr.on('data', (d) => (stderr += d))
  // Nothing is written to it; a close of the pipe seen while ending it is no failure of the test.
  child.stdin.on('error', () => {})

  const output = () => `${lines.join('\n')}\n${stderr}`
  const status = () => {
    if (!end) return 'still running'
    if (end.error) return `could not start: ${end.error.message}`
    return end.signal ? `ended by signal ${end.signal}` : `ended with exit status ${end.code}`
  }
  const failure = () => {
    const tail = output().trimEnd().split('\n').slice(-60).join('\n')
    return new Error(
      `${name} (pid ${child.pid ?? 'none'}) ${status()} at ${clock(end.at)} while the test still needed it; ` +
        `its output:\n${tail || '(nothing)'}`,
    )
  }
  const finish = (fields) => {
    if (end) return
    end = { at: Date.now(), ...fields }
    resolveEnded()
    if (!stopping && (fields.error || !endsByItself(fields.code, fields.signal))) releaseFailure = helperFailed(failure())
  }
  // 'close' comes once the program has ended and its output has been read to the end.
  child.once('close', (code, signal) => finish({ code, signal }))
  child.once('error', (error) => finish({ error }))

  // Gives up at once when the helper has ended without the line that is waited for.
  const gone = (what) => {
    if (end) throw abandonWait(new Error(`${name} ${status()} before ${what}; its output:\n${output()}`))
    return false
  }
  const helper = {
    name,
    lines,
    output,
    // The first line that starts with the prefix, once it is there.
    line: (prefix, timeout = WAIT_TIMEOUT_MS) =>
      waitFor(() => lines.find((l) => l.startsWith(prefix)) ?? gone(`a line "${prefix}…"`), {
        timeout,
        message: `a line "${prefix}…" from ${name}`,
      }),
    // Every line that starts with the prefix, once there are `count` of them.
    count: (prefix, count, timeout = WAIT_TIMEOUT_MS) =>
      waitFor(
        () => {
          const found = lines.filter((l) => l.startsWith(prefix))
          return found.length >= count ? found : gone(`${count} lines "${prefix}…"`)
        },
        { timeout, message: `${count} lines "${prefix}…" from ${name}` },
      ),
    // Whether it has ended, and how.
    ended: () => end !== null,
    status,
    // Ends it: its standard input closes, and after 5 s it is killed.
    async stop() {
      if (!stopping) {
        stopping = true
        stoppedAt = Date.now()
        releaseFailure()
      }
      if (end) return
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
      child.stdin.end()
      await ended
      clearTimeout(timer)
    },
    // What became of it and the last lines it wrote, each with the time it came, for a failed test's
    // report.
    report: () => {
      const fate =
        stoppedAt !== null && (!end || end.at >= stoppedAt)
          ? `stopped by the test at ${clock(stoppedAt)}`
          : end
            ? `${status()} at ${clock(end.at)}`
            : 'still running'
      const from = Math.max(0, lines.length - 40)
      const tail = lines.slice(from).map((line, i) => `  ${clock(arrivals[from + i])} ${line}`)
      if (stderr.trim()) tail.push(`  standard error:\n${stderr.trimEnd()}`)
      return `${name} (pid ${child.pid ?? 'none'}, started ${clock(started)}): ${fate}\n${tail.join('\n')}`
    },
  }
  startedHelpers.push(helper)
  return helper
}
