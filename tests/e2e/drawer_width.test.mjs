// The side drawer in the real window follows the window's width both ways: docked on a wide window,
// put away and laid over the page on a narrow one.
import { e2eTest } from './lib/harness.mjs'
import { waitFor } from './lib/webdriver.mjs'
import { signIn, startRemote } from './lib/task_ui.mjs'

e2eTest('the side drawer follows the window width both ways', async ({ launch }) => {
  const remote = await startRemote()
  try {
    const { app, page } = await signIn(launch, remote)
    const drawer = () =>
      app.execute(`
        const aside = document.querySelector('[data-test=main-drawer]').closest('aside')
        const backdrop = document.querySelector('.q-drawer__backdrop')
        const container = document.querySelector('.q-page-container')
        return {
          overlay: aside.classList.contains('q-drawer--mobile'),
          shown: aside.getBoundingClientRect().right > 0,
          dimmed: !!backdrop && !backdrop.classList.contains('hidden'),
          pageRoom: parseFloat(getComputedStyle(container).paddingLeft) > 0,
        }`)
    const settles = (expected, message) =>
      waitFor(
        async () => {
          const state = await drawer()
          return Object.keys(expected).every((key) => state[key] === expected[key])
        },
        { message },
      )
    const DOCKED = { overlay: false, shown: true, dimmed: false, pageRoom: true }

    await app.setWindowRect({ width: 1280, height: 800 })
    await settles(DOCKED, 'the docked drawer on a wide window')

    // Narrower than the breakpoint with the drawer open, then wide again.
    await app.setWindowRect({ width: 700, height: 600 })
    await settles({ overlay: true, shown: false, dimmed: false, pageRoom: false }, 'the drawer put away')
    await app.setWindowRect({ width: 1280, height: 800 })
    await settles(DOCKED, 'the drawer docked again')

    // Opened over the narrow page, then wide again.
    await app.setWindowRect({ width: 700, height: 600 })
    await settles({ overlay: true, shown: false }, 'the drawer put away')
    await page.click('drawer-toggle')
    await settles({ overlay: true, shown: true, dimmed: true }, 'the drawer over the dimmed page')
    await app.setWindowRect({ width: 1280, height: 800 })
    await settles(DOCKED, 'the drawer docked again after the overlay')

    // Closed on the wide window, it stays closed through a narrow one.
    await page.click('drawer-toggle')
    await settles({ overlay: false, shown: false, pageRoom: false }, 'the drawer closed')
    await app.setWindowRect({ width: 700, height: 600 })
    await settles({ overlay: true, shown: false, dimmed: false }, 'the narrow window')
    await app.setWindowRect({ width: 1280, height: 800 })
    await settles({ overlay: false, shown: false, dimmed: false, pageRoom: false }, 'the drawer still closed')
  } finally {
    await remote.stop()
  }
})
