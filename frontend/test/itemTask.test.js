import { describe, expect, it } from 'vitest'
import { itemExecChoices, itemLink, itemTaskObject, itemsToRun, linkLines, linksText } from '../src/utils/itemTask'

const items = (...states) => states.map((state, i) => ({ id: `i${i + 1}`, url: `https://item.jd.com/${i + 1}.html`, state }))

describe('the links of a SKU or review task', () => {
  it.each([
    ['sku', 'taobao', 'https://item.taobao.com/item.htm?id=1', 'https://item.taobao.com/item.htm?id=1&_qlfirst_=1'],
    ['sku', 'jd', 'https://item.jd.com/1.html', 'https://item.jd.com/1.html?_qlfirst_=1'],
    ['comment', 'jd', 'https://item.jd.com/1.html', 'https://item.jd.com/1.html?_qltype_=comment#comment'],
    ['comment', 'tmall', 'https://detail.tmall.com/item.htm?id=1', 'https://detail.tmall.com/item.htm?id=1&_qltype_=comment'],
    ['comment', 'taobao', 'https://item.taobao.com/item.htm', 'https://item.taobao.com/item.htm?_qltype_=comment'],
  ])('a %s link on %s', (kind, platform, url, link) => {
    expect(itemLink(kind, platform, url)).toBe(link)
  })

  it('makes the task object of one item', () => {
    const task = { id: 't1', name: '评价任务', platform: 'jd', open_type: 1 }
    const item = { id: 'i1', url: 'https://item.jd.com/1.html', state: 0 }
    expect(itemTaskObject('comment', task, item)).toEqual({
      id: 'i1',
      task_id: 't1',
      name: '评价任务',
      open_type: 1,
      search_url: 'https://item.jd.com/1.html?_qltype_=comment#comment',
      qltype: 'comment',
    })
    expect(itemTaskObject('sku', task, item)).toEqual({
      id: 'i1',
      task_id: 't1',
      name: '评价任务',
      open_type: 1,
      search_url: 'https://item.jd.com/1.html?_qlfirst_=1',
    })
  })

  it('saves trimmed lines without blank ones, and shows the stored links a line each', () => {
    expect(linkLines('  https://a/1 \n\n   \r\n\thttps://a/2\r\n')).toEqual(['https://a/1', 'https://a/2'])
    expect(linkLines(' \n  \n')).toEqual([])
    expect(linksText({ item_url_maps: items(0, 1) })).toBe('https://item.jd.com/1.html\nhttps://item.jd.com/2.html')
    expect(linksText({ item_url_maps: null })).toBe('')
  })
})

describe('the execution of a SKU or review task', () => {
  const offered = (record) => {
    const exec = itemExecChoices(record)
    return [exec.label, exec.choices.map((c) => `${c.value}:${c.label}`)]
  }
  it.each([
    [items(0, 0, 0), ['执行任务', ['0:执行任务']]],
    [items(1, 0, 0), ['执行任务', ['0:继续执行任务', '1:重新执行任务']]],
    [items(1, 1, 1), ['重新执行任务', ['1:重新执行任务']]],
    [[], ['执行任务', ['0:执行任务']]],
  ])('items %j offer %j', (list, expected) => {
    expect(offered({ item_url_maps: list })).toEqual(expected)
  })

  it('continues with the items without results, re-runs every item, in list order', () => {
    const record = { item_url_maps: items(0, 1, 0) }
    expect(itemsToRun(record, 0).map((i) => i.id)).toEqual(['i1', 'i3'])
    expect(itemsToRun(record, 1).map((i) => i.id)).toEqual(['i1', 'i2', 'i3'])
  })
})
