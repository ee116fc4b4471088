// SKU tasks and review (comment) tasks: lists of product links whose SKUs, respectively reviews, the
// collector gathers one link at a time. The two kinds differ only in the points of `itemTaskKinds`.
import { commentTaskPlatforms, skuTaskPlatforms } from './options'
import { TaskType, appendQuery } from './taskQueue'

export const itemTaskKinds = Object.freeze({
  sku: {
    kind: 'sku',
    title: 'SKU采集任务',
    platforms: skuTaskPlatforms,
    listApi: 'sku_task.list',
    getApi: 'sku_task.get',
    addApi: 'sku_task.add',
    setApi: 'sku_task.set',
    delApi: 'sku_task.del',
    resultsPath: '/sku_task_result',
    // A SKU task that has run keeps its links.
    editableAfterRun: false,
    taskType: TaskType.skuItem,
    marker: '_qlfirst_=1',
    jdSuffix: '',
    extra: {},
    // Asked before a save that would delete collected results ('' = not asked).
    resultLossText: '',
  },
  comment: {
    kind: 'comment',
    title: '评价采集任务',
    platforms: commentTaskPlatforms,
    listApi: 'comment_task.list',
    getApi: 'comment_task.get',
    addApi: 'comment_task.add',
    setApi: 'comment_task.set',
    delApi: 'comment_task.del',
    resultsPath: '/comment_task_result',
    editableAfterRun: true,
    taskType: TaskType.commentItem,
    marker: '_qltype_=comment',
    jdSuffix: '#comment',
    extra: { qltype: 'comment' },
    resultLossText: '保存会重新生成商品链接，已采集的评价数据将被全部删除，确定保存？',
  },
})

export function itemTaskKind(kind) {
  return itemTaskKinds[kind] ?? itemTaskKinds.sku
}

// The items of a task record: [{ id, url, state }].
export function itemsOf(record) {
  return Array.isArray(record?.item_url_maps) ? record.item_url_maps : []
}

const isDone = (item) => Number(item?.state) === 1

// The links text of a record: one link a line.
export function linksText(record) {
  return itemsOf(record)
    .map((item) => item.url ?? '')
    .join('\n')
}

// The links of a links text as they are saved: each line trimmed, blank lines dropped (a line of spaces
// would stop the execution of every later link).
export function linkLines(text) {
  return String(text ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
}

export function doneCount(record) {
  return itemsOf(record).filter(isDone).length
}

export const CHOICE_START = 0 // every link without results
export const CHOICE_RERUN = 1 // clear the results, then every link

// The execution button of a saved task: { label, choices: [{ value, label }] }.
export function itemExecChoices(record) {
  const total = itemsOf(record).length
  const done = doneCount(record)
  if (done === 0) return { label: '执行任务', choices: [{ value: CHOICE_START, label: '执行任务' }] }
  const choices = []
  if (done < total) choices.push({ value: CHOICE_START, label: '继续执行任务' })
  choices.push({ value: CHOICE_RERUN, label: '重新执行任务' })
  return { label: choices.length === 1 ? '重新执行任务' : '执行任务', choices }
}

// The items a choice queues, in list order.
export function itemsToRun(record, choice) {
  const items = itemsOf(record)
  return choice === CHOICE_RERUN ? items : items.filter((item) => !isDone(item))
}

// The link sent to the collector for one item.
export function itemLink(kind, platform, url) {
  const k = itemTaskKind(kind)
  let link = appendQuery(url, k.marker)
  if (platform === 'jd' && k.jdSuffix) link += k.jdSuffix
  return link
}

// The task object of one item's page request.
export function itemTaskObject(kind, record, item) {
  return {
    id: item.id,
    task_id: record.id,
    name: record.name,
    open_type: record.open_type,
    search_url: itemLink(kind, record.platform, item.url),
    ...itemTaskKind(kind).extra,
  }
}
