import { describe, expect, it } from 'vitest'
import { buildSearchUrl, goodsExecChoices, linkValue, nextPageRequest } from '../src/utils/goodsTask'

describe('the search link of a goods task', () => {
  const full = { keywords: '茶杯', start_price: '10', end_price: '99.5', filters: 'a,b', services: '包邮' }
  it.each([
    // type, platform, sort rule, link
    [0, 'taobao', 1, 'https://s.taobao.com/search?q=茶杯&sort=_sale&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'taobao', 5, 'https://s.taobao.com/search?q=茶杯&sort=&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'tmall', 3, 'https://s.taobao.com/search?tab=mall&q=茶杯&sort=bid&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'tmall', 4, 'https://s.taobao.com/search?tab=mall&q=茶杯&sort=_bid&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'jd', 2, 'https://search.jd.com/Search?keyword=茶杯&psort=&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'jd', 1, 'https://search.jd.com/Search?keyword=茶杯&psort=3&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'jd', 6, 'https://search.jd.com/Search?keyword=茶杯&psort=5&start_price=10&end_price=99.5&filters=a,b&services=包邮'],
    [0, 'douyin', 1, ''],
  ])('type %i on %s with sort rule %i', (type, platform, sortRule, link) => {
    expect(buildSearchUrl({ ...full, platform, sort_rule: sortRule }, type)).toBe(link)
  })

  it.each([
    ['taobao', 0, 'https://shop123.taobao.com/search.htm?keyword=茶杯&viewType=grid&orderType='],
    ['taobao', 6, 'https://shop123.taobao.com/search.htm?keyword=茶杯&viewType=grid&orderType='],
    ['taobao', 2, 'https://shop123.taobao.com/search.htm?keyword=茶杯&viewType=grid&orderType=newOn_desc'],
    ['tmall', 0, 'https://shop123.tmall.com/search.htm?keyword=茶杯&viewType=grid&orderType='],
    ['tmall', 6, 'https://shop123.tmall.com/search.htm?keyword=茶杯&viewType=grid&orderType=koubei'],
    ['tmall', 5, 'https://shop123.tmall.com/search.htm?keyword=茶杯&viewType=grid&orderType=hotkeep_desc'],
    ['jd', 1, ''],
  ])('a shop search on %s with sort rule %i', (platform, sortRule, link) => {
    expect(buildSearchUrl({ ...full, shop_id: 'shop123', platform, sort_rule: sortRule }, 1)).toBe(link)
  })

  it('takes missing fields as empty and a missing sort rule as the first', () => {
    expect(buildSearchUrl({ platform: 'taobao' }, 0)).toBe(
      'https://s.taobao.com/search?q=&sort=&start_price=&end_price=&filters=&services=',
    )
    expect(buildSearchUrl({ platform: 'jd', keywords: 'x' }, 0)).toContain('keyword=x&psort=&')
  })

  it('percent-encodes only the characters that change a query', () => {
    expect(linkValue('T恤&衬衫')).toBe('T恤%26衬衫')
    expect(linkValue('a#b+c%d e/f?g=h')).toBe('a%23b%2Bc%25d e/f?g=h')
    expect(linkValue(12.5)).toBe('12.5')
    const link = buildSearchUrl({ platform: 'taobao', keywords: 'T恤&衬衫', filters: '100%棉', services: 'a+b#c' }, 0)
    expect(link).toBe('https://s.taobao.com/search?q=T恤%26衬衫&sort=&start_price=&end_price=&filters=100%25棉&services=a%2Bb%23c')
    const url = new URL(link)
    expect(url.searchParams.get('q')).toBe('T恤&衬衫')
    expect(url.searchParams.get('filters')).toBe('100%棉')
    expect(url.searchParams.get('services')).toBe('a+b#c')
    expect(url.hash).toBe('')
  })
})

describe('the execution of a goods task', () => {
  const labels = (r) => {
    const exec = goodsExecChoices(r)
    return [exec.label, exec.choices.map((c) => `${c.value}:${c.label}`)]
  }
  it.each([
    [{ max_page: 3 }, ['执行任务', ['0:执行任务']]],
    [{ finished_pages: 0, max_page: 3, fetch_sku: 1 }, ['执行任务', ['0:执行任务']]],
    [{ finished_pages: 1, max_page: 3, fetch_sku: 0 }, ['执行任务', ['0:继续执行任务', '1:重新执行任务']]],
    [{ finished_pages: 1, max_page: 3, fetch_sku: 1 }, ['执行任务', ['0:继续执行任务', '1:重新执行任务', '2:执行采集SKU']]],
    [{ finished_pages: 3, max_page: 3, fetch_sku: 0 }, ['重新执行任务', ['1:重新执行任务']]],
    [{ finished_pages: 3, max_page: 3, fetch_sku: true }, ['执行任务', ['1:重新执行任务', '2:执行采集SKU']]],
  ])('%j offers %j', (record, expected) => {
    expect(labels(record)).toEqual(expected)
  })

  it.each([
    // platform, type, finished pages, link, page, queued link
    ['taobao', 0, 0, 'https://s.taobao.com/search?q=茶', 1, 'https://s.taobao.com/search?q=茶'],
    ['taobao', 0, 2, 'https://s.taobao.com/search?q=茶', 3, 'https://s.taobao.com/search?q=茶&page=3&_page=3'],
    ['tmall', 0, 1, 'https://s.taobao.com/search?tab=mall&q=茶', 2, 'https://s.taobao.com/search?tab=mall&q=茶&page=2&_page=2'],
    ['jd', 0, 2, 'https://search.jd.com/Search?keyword=茶', 3, 'https://search.jd.com/Search?keyword=茶&page=5'],
    ['tmall', 1, 2, 'https://a.tmall.com/search.htm?keyword=x', 3, 'https://a.tmall.com/search.htm?keyword=x&pageNo=3'],
    ['taobao', 1, 1, 'https://a.taobao.com/search.htm', 2, 'https://a.taobao.com/search.htm?pageNo=2'],
    ['douyin', 0, 4, 'https://example.com/x?a=1', 5, 'https://example.com/x?a=1'],
    ['taobao', 0, 2, '', 3, ''],
  ])('%s type %i after %i pages', (platform, type, finished, link, page, queued) => {
    expect(nextPageRequest({ platform, type, finished_pages: finished, search_url: link })).toEqual({
      page,
      link: queued,
    })
  })
})
