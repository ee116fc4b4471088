// A repetition that asks again a fixed time after each answer (never while a call is still open), for
// as long as the page or card that started it is shown.
//
//   const stop = startPolling(async () => show(await ExecTaskQueueSum()), 2000)
//   onBeforeUnmount(stop)

// Runs `step` at once and again `interval` ms after each of its answers until the returned function is
// called. A step that fails ends the repetition when `stopOnFailure`, else the next one follows as usual.
export function startPolling(step, interval, { stopOnFailure = false } = {}) {
  let stopped = false
  let timer = null
  const round = async () => {
    timer = null
    if (stopped) return
    let failed = false
    try {
      await step()
    } catch {
      failed = true
    }
    if (stopped || (failed && stopOnFailure)) return
    timer = setTimeout(round, interval)
  }
  round()
  return () => {
    stopped = true
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
}
