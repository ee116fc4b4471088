// Goods search tasks (type 0 keyword searches, type 1 shop searches): their sort rules, help texts, the
// search link built from a task's fields, and the execution choices with the link of the next page.
import { appendQuery } from './taskQueue'

export const GOODS_TASK_TYPE = 0
export const SHOP_TASK_TYPE = 1

// The platforms' public hosts.
export const hosts = Object.freeze({
  taobaoSearch: 's.taobao.com',
  jdSearch: 'search.jd.com',
  taobaoMainDomain: 'taobao.com',
  tmallMainDomain: 'tmall.com',
})

// Sort rules of keyword searches; the value is also the index into the list.
export const searchSortRules = [
  { value: 0, label: '综合排序', taobao: '', tmall: '', jd: '' },
  { value: 1, label: '销量排序', taobao: '_sale', tmall: '_sale', jd: '3' },
  { value: 2, label: '信用排序', taobao: '_ratesum', tmall: '_ratesum', jd: '' },
  { value: 3, label: '价格升序', taobao: 'bid', tmall: 'bid', jd: '2' },
  { value: 4, label: '价格降序', taobao: '_bid', tmall: '_bid', jd: '1' },
  { value: 5, label: '评价数排序', taobao: '', tmall: '', jd: '4' },
  { value: 6, label: '新品排序', taobao: '', tmall: '', jd: '5' },
]

// Sort rules of shop searches.
export const shopSortRules = [
  { value: 0, label: '综合人气', taobao: '', tmall: '' },
  { value: 1, label: '销量排序', taobao: 'hotsell_desc', tmall: 'hotsell_desc' },
  { value: 2, label: '新品排序', taobao: 'newOn_desc', tmall: 'newOn_desc' },
  { value: 3, label: '价格升序', taobao: 'price_asc', tmall: 'price_asc' },
  { value: 4, label: '价格降序', taobao: 'price_desc', tmall: 'price_desc' },
  { value: 5, label: '收藏排序', taobao: 'hotkeep_desc', tmall: 'hotkeep_desc' },
  { value: 6, label: '口碑排序', taobao: '', tmall: 'koubei' },
]

export function sortRulesOf(type) {
  return Number(type) === SHOP_TASK_TYPE ? shopSortRules : searchSortRules
}

// Help texts (markup of the program's own; shown by MessageDialog).
const searchPattern = `https://${hosts.taobaoSearch}/search?q=关键词&amp;sort=排序规则&amp;start_page=页码`
export const searchUrlHelp = [
  `淘宝所有宝贝搜索链接格式为: ${searchPattern}`,
  `淘宝搜索链接格式为: ${searchPattern}`,
  `天猫搜索链接格式为: ${searchPattern}`,
  '页码从1开始,排序按销量:_sale,按信用:_ratesum,价格从低到高:bid,价格从高到低:_bid,综合排序(默认):_coefp。',
]
  .map((line) => `<div>${line}</div>`)
  .join('')

const shopPattern = (domain) =>
  `https://店铺ID.${domain}/search.htm?keyword=关键词&amp;viewType=grid&amp;orderType=排序规则&amp;pageNo=页码`
export const shopSearchUrlHelp = [
  `淘宝店铺宝贝搜索链接格式为: ${shopPattern(hosts.taobaoMainDomain)}`,
  `天猫店铺宝贝搜索链接格式为: ${shopPattern(hosts.tmallMainDomain)}`,
  '页码从1开始,销量排序:hotsell_desc,新品排序:newOn_desc,价格从低到高:price_asc,价格从高到低:price_desc,收藏排序:hotkeep_desc,口碑:koubei,人气/综合排序(不填写默认):coefp_desc。',
  `新格式类别在url中增加category,例如 https://店铺ID.${hosts.taobaoMainDomain}/search.htm?category=男袜`,
]
  .map((line) => `<div>${line}</div>`)
  .join('')

export const pageSkuHelp = '<div>直接采集当前页面存在的SKU数据, 例如京东在商品卡片下面有不同的sku信息</div>'

// A typed value as it goes into a link: the characters that would end or change a query value ("&", "#",
// "+", "%") are percent-encoded; everything else, Chinese included, stays as typed.
export function linkValue(value) {
  if (value === undefined || value === null) return ''
  return String(value).replace(/[%&#+]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'))
}

// The search link of a task record: from its platform, keywords, sort rule, shop id, prices, filters and
// services; '' for a platform and type that have no search page.
export function buildSearchUrl(record, type) {
  const r = record ?? {}
  const v = (key) => linkValue(r[key])
  const ruleIndex = Number(r.sort_rule ?? 0) || 0
  const platform = r.platform
  if (Number(type) === SHOP_TASK_TYPE) {
    const rule = shopSortRules[ruleIndex] ?? shopSortRules[0]
    const domain = { taobao: hosts.taobaoMainDomain, tmall: hosts.tmallMainDomain }[platform]
    if (!domain) return ''
    return `https://${v('shop_id')}.${domain}/search.htm?keyword=${v('keywords')}&viewType=grid&orderType=${rule[platform]}`
  }
  const rule = searchSortRules[ruleIndex] ?? searchSortRules[0]
  const rest = `&start_price=${v('start_price')}&end_price=${v('end_price')}&filters=${v('filters')}&services=${v('services')}`
  switch (platform) {
    case 'taobao':
      return `https://${hosts.taobaoSearch}/search?q=${v('keywords')}&sort=${rule.taobao}${rest}`
    case 'tmall':
      return `https://${hosts.taobaoSearch}/search?tab=mall&q=${v('keywords')}&sort=${rule.tmall}${rest}`
    case 'jd':
      return `https://${hosts.jdSearch}/Search?keyword=${v('keywords')}&psort=${rule.jd}${rest}`
    default:
      return ''
  }
}

// Execution choices.
export const CHOICE_START = 0 // start, or continue with the next page
export const CHOICE_RERUN = 1 // clear the results and start again
export const CHOICE_COLLECT_SKU = 2 // choose goods rows on the results page

const truthy = (v) => v === true || (v !== false && v !== null && v !== undefined && v !== '' && Number(v) !== 0)

// The execution button of a saved task: { label, choices: [{ value, label }] }. One choice is one
// button; more are a button "执行任务" with a menu.
export function goodsExecChoices(record) {
  const finished = Number(record?.finished_pages ?? 0) || 0
  if (finished === 0) return { label: '执行任务', choices: [{ value: CHOICE_START, label: '执行任务' }] }
  const choices = []
  if (finished < Number(record.max_page)) choices.push({ value: CHOICE_START, label: '继续执行任务' })
  choices.push({ value: CHOICE_RERUN, label: '重新执行任务' })
  if (truthy(record.fetch_sku)) choices.push({ value: CHOICE_COLLECT_SKU, label: '执行采集SKU' })
  return { label: choices.length === 1 ? '重新执行任务' : '执行任务', choices }
}

// The page to queue for a start or continue, and its link: page 1 is the task's own link; a later page
// gets the platform's page suffix.
export function nextPageRequest(record) {
  const r = record ?? {}
  const page = (Number(r.finished_pages ?? 0) || 0) + 1
  let link = r.search_url ? String(r.search_url) : ''
  if (page > 1 && link !== '') {
    let suffix = ''
    if (r.platform === 'taobao' || r.platform === 'tmall') {
      suffix = Number(r.type) === SHOP_TASK_TYPE ? `pageNo=${page}` : `page=${page}&_page=${page}`
    } else if (r.platform === 'jd') {
      suffix = `page=${2 * page - 1}`
    }
    if (suffix) link = appendQuery(link, suffix)
  }
  return { page, link }
}

// The results page of a task type.
export function goodsResultsPath(type) {
  return Number(type) === SHOP_TASK_TYPE ? '/shop_task_result_goods' : '/task_result_goods'
}
