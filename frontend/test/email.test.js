import { describe, expect, it } from 'vitest'
import { isEmailAddress } from '../src/utils/email'

describe('the e-mail address check', () => {
  it.each([
    'demo@example.com',
    'first.last+tag@mail.example.co',
    "o'brien!#$%&*=?^_`{|}~-/@example.org",
    '"quoted name"@example.com',
    '用户@例子.公司',
    'a@example.xn--fiqs8s',
    'a@my-host.example.com',
    `${'a'.repeat(64)}@example.com`,
  ])('accepts %j', (address) => {
    expect(isEmailAddress(address)).toBe(true)
  })

  it.each([
    '',
    'plain',
    '@example.com',
    'a@',
    'a@localhost',
    'a@xn--fiqs8s',
    'a@example',
    'a@example.c',
    'a@example.123',
    'a@1.2.3.4',
    'a@[1.2.3.4]',
    'a@exa_mple.com',
    'a@-example.com',
    'a@example-.com',
    'a@ｅxample.com',
    'a@example..com',
    'a..b@example.com',
    '.a@example.com',
    'a b@example.com',
    'Demo <demo@example.com>',
    `${'a'.repeat(65)}@example.com`,
    `${'用'.repeat(22)}@example.com`,
    `a@${'b'.repeat(64)}.com`,
    `${'a'.repeat(64)}@${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(60)}.com`,
  ])('refuses %j', (address) => {
    expect(isEmailAddress(address)).toBe(false)
  })
})
