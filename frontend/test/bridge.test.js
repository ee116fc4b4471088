import { afterEach, describe, expect, it, vi } from 'vitest'
import { callApp, EventsOn } from '../src/bridge'

afterEach(() => {
  delete window.App
  delete window.runtime
})

describe('bridge', () => {
  it('passes the arguments to the bound method and resolves with its result', async () => {
    window.App = { Echo: vi.fn(async (...args) => ({ got: args })) }
    await expect(callApp('Echo', 'a', 2, [3])).resolves.toEqual({ got: ['a', 2, [3]] })
  })

  it('rejects with a text when the method is not bound', async () => {
    window.App = {}
    await expect(callApp('Missing')).rejects.toBe('bridge method Missing is not available')
  })

  it('gives a working unsubscribe even without the program runtime', () => {
    expect(typeof EventsOn('x', () => {})).toBe('function')
  })
})
