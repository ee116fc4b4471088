// Queueing page requests for the browser collector (App.ExecSearchTaskEnqueue).
import { ExecSearchTaskEnqueue } from '../bridge'
import { bridgeReply } from './reply'

export const QUEUED_TEXT = '成功加入执行队列，等待执行结果'

// Task types of page requests.
export const TaskType = Object.freeze({
  goods: 0, // a goods keyword search page
  shop: 1, // a shop goods search page
  goodsSku: 2, // the SKUs of one collected goods row
  skuItem: 3, // one SKU task item
  commentItem: 4, // one comment task item
})

// Queues one page request; fails with the program's text ("浏览器插件服务还未启动或未连接",
// "队列中的任务过多，过会儿重试", …).
export async function queuePageRequest(task, platform, taskType, page, link) {
  await bridgeReply(ExecSearchTaskEnqueue(task, platform ?? '', taskType ?? 0, page ?? 0, link ?? ''))
}

// Appends a query part to a link: with "&" when the link already has a query, else with "?".
export function appendQuery(url, part) {
  const text = url === undefined || url === null ? '' : String(url)
  return `${text}${text.includes('?') ? '&' : '?'}${part}`
}
