import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { isWebLink, openUrl, remoteUrl, webAddress, webLinkAddress } from '../src/utils/links'
import { setRemoteBaseUrl } from '../src/utils/remote'

describe('openUrl', () => {
  let opened
  beforeEach(() => {
    opened = []
    window.runtime = { BrowserOpenURL: vi.fn((url) => opened.push(url)) }
  })
  afterEach(() => delete window.runtime)

  it('hands http and https addresses to the browser', () => {
    expect(openUrl('https://item.example.com/item.htm?id=1')).toBe(true)
    expect(openUrl(' HTTP://Example.com/a b ')).toBe(true)
    expect(opened).toEqual(['https://item.example.com/item.htm?id=1', 'http://example.com/a%20b'])
  })

  it.each([
    'javascript:alert(1)',
    'JavaScript:alert(1)',
    'file:///etc/passwd',
    'app://localhost/#/setting',
    'data:text/html,<script>alert(1)</script>',
    '//evil.example.com',
    '/docs/help.html',
    'www.example.com',
    'http://',
    '',
    null,
    42,
  ])('refuses %j', (address) => {
    expect(openUrl(address)).toBe(false)
    expect(webAddress(address)).toBe('')
    expect(opened).toEqual([])
  })
})

describe('drawer links', () => {
  it.each([
    ['/goods_task', false],
    ['', false],
    ['example.com', true],
    ['https://example.com/docs', true],
    ['http://shop.example.com:8080/x?y=1', true],
    ['goods_task', false],
  ])('%j is a web link: %s', (link, web) => {
    expect(isWebLink(link)).toBe(web)
  })

  it('opens a bare host over https', () => {
    expect(webLinkAddress('example.com')).toBe('https://example.com')
    expect(webLinkAddress('http://example.com')).toBe('http://example.com')
  })
})

describe('remote pages', () => {
  it('lie under the remote base address', () => {
    setRemoteBaseUrl('https://api.example.com/')
    expect(remoteUrl('/docs/help.html')).toBe('https://api.example.com/docs/help.html')
  })
})
