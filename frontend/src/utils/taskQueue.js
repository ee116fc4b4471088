// Queueing page requests for the browser collector (App.ExecSearchTaskEnqueue) and the notice a press
// shows from what its requests came to.
import { ExecSearchTaskEnqueue } from '../bridge'
import { bridgeReply } from './reply'

export const QUEUED_TEXT = '成功加入执行队列，等待执行结果'
export const STORED_TEXT = '已经采集过，没有重复加入执行队列'
export const ON_ITS_WAY_TEXT = '已在执行队列中或正在采集，没有重复加入执行队列'
export const STORED_OR_ON_ITS_WAY_TEXT = '已经采集过或正在采集，没有重复加入执行队列'

// Task types of page requests.
export const TaskType = Object.freeze({
  goods: 0, // a goods keyword search page
  shop: 1, // a shop goods search page
  goodsSku: 2, // the SKUs of one collected goods row
  skuItem: 3, // one SKU task item
  commentItem: 4, // one comment task item
})

// What an accepted request came to.
export const Outcome = Object.freeze({
  queued: 'queued', // queued (a re-run's request took the place of the target's waiting one)
  stored: 'stored', // nothing queued: what it asks for is stored already
  onItsWay: 'on_its_way', // nothing queued: the target's request waits in the queue or is with the collector
})

// The outcome of a successful reply's data; a reply without one (an older program) queued.
function outcomeOf(data) {
  return data === Outcome.stored || data === Outcome.onItsWay ? data : Outcome.queued
}

// Queues one page request and resolves with its Outcome; fails with the program's text
// ("浏览器插件服务还未启动或未连接", "队列中的任务过多，过会儿重试", …).
export async function queuePageRequest(task, platform, taskType, page, link) {
  const reply = await bridgeReply(ExecSearchTaskEnqueue(task, platform ?? '', taskType ?? 0, page ?? 0, link ?? ''))
  return outcomeOf(reply.data)
}

// The notice of a press from the outcomes of the requests it made: QUEUED_TEXT when one of them queued,
// else what kept each of them out. A press that made no request gets '': it queued nothing, and only its
// caller knows why.
export function queueNotice(outcomes) {
  const list = outcomes ?? []
  if (list.length === 0) return ''
  if (list.includes(Outcome.queued)) return QUEUED_TEXT
  if (list.every((o) => o === Outcome.stored)) return STORED_TEXT
  if (list.every((o) => o === Outcome.onItsWay)) return ON_ITS_WAY_TEXT
  return STORED_OR_ON_ITS_WAY_TEXT
}

// Appends a query part to a link: with "&" when the link already has a query, else with "?".
export function appendQuery(url, part) {
  const text = url === undefined || url === null ? '' : String(url)
  return `${text}${text.includes('?') ? '&' : '?'}${part}`
}
