import { describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { authGuard, loginTarget } from '../src/router/guard'
import { routes } from '../src/router/routes'

describe('the login guard', () => {
  function router(logined) {
    const r = createRouter({ history: createMemoryHistory(), routes })
    r.beforeEach((to) => authGuard(to, logined))
    return r
  }

  it('sends a visitor without session to the login page with the requested path and query', async () => {
    const r = router(false)
    await r.push('/task_result_goods?task_id=7&autoload=1')
    expect(r.currentRoute.value.path).toBe('/login')
    expect(r.currentRoute.value.query.redirect).toBe('/task_result_goods?task_id=7&autoload=1')
  })

  it('guards unknown paths too, and leaves the login page open', async () => {
    const r = router(false)
    await r.push('/no/such/page')
    expect(r.currentRoute.value.path).toBe('/login')
    await r.push('/login')
    expect(r.currentRoute.value.fullPath).toBe('/login')
  })

  it('lets a signed-in user through, unknown paths to the not-found page', async () => {
    const r = router(true)
    await r.push('/goods_task')
    expect(r.currentRoute.value.path).toBe('/goods_task')
    await r.push('/no/such/page')
    expect(r.currentRoute.value.name).toBe('not_found')
  })
})

describe('the target after the login', () => {
  it.each([
    [undefined, '/'],
    ['', '/'],
    ['/', '/'],
    ['/goods_task', '/goods_task'],
    ['/task_result_goods?task_id=7&autoload=1', '/task_result_goods?task_id=7&autoload=1'],
    ['//evil.example.com/x', '/'],
    ['/\\evil.example.com', '/'],
    ['https://evil.example.com', '/'],
    ['javascript:alert(1)', '/'],
    ['goods_task', '/'],
    ['/a\nb', '/'],
    [['/goods_task', '/setting'], '/'],
  ])('%j → %j', (redirect, target) => {
    expect(loginTarget(redirect)).toBe(target)
  })
})
