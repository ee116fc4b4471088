// Queueing the SKU collection of chosen goods result rows (the goods results pages' "采集SKU" and
// "批量采集SKU"). Both show their own notices and errors.
//
//   collectRowSku(row, markCollected) → Promise<'queued' | 'collected' | 'on_its_way' | 'failed'>
//     "采集SKU" on one row (offered for rows whose sku_state is 0, see canCollectRowSku). Asks the
//     program first whether the row has SKU rows by now; if so shows "已采集过", calls
//     markCollected(updatedRow) with a copy marked sku_state 1 / "已采集" and queues nothing. Else
//     sends one request with "_qlfirst_=1" on the row's link: 'queued' when it was queued;
//     'collected' as above when the program answers that the row's SKUs are stored by now;
//     'on_its_way' (with its notice, the row unchanged) when the row's request already waits in the
//     queue or is with the collector.
//     Page usage: collectRowSku(props.row, (r) => table.value.setPageRowData(props.rowIndex, r))
//   collectRowsSku(rows) → Promise<number>  (the number of requests queued)
//     "批量采集SKU" on the selected rows, in selection order: rows whose sku_state is not 1, one request
//     each with the row's link unchanged; none → "已经采集过的不会重复采集"; the first failure stops.
//     The notice tells whether any was queued or what kept them out (see queueNotice).
//   canCollectRowSku(row) → boolean: whether a row offers "采集SKU".
import { LocalApiPatchGet } from '../bridge'
import { notice, showError } from './errors'
import { bridgeReply } from './reply'
import { Outcome, TaskType, appendQuery, queueNotice, queuePageRequest } from './taskQueue'

export const SKU_STATE_PATCH_GET = 'task_result_goods.sku_state.patch_get'
export const ALREADY_COLLECTED_TEXT = '已采集过'
export const NOTHING_TO_COLLECT_TEXT = '已经采集过的不会重复采集'
export const FIRST_PAGE_MARKER = '_qlfirst_=1'

const skuState = (row) => Number(row?.sku_state ?? 0)

export function canCollectRowSku(row) {
  return skuState(row) === 0
}

// The task object of "采集SKU" on one row.
export function rowSkuTask(row) {
  return {
    id: row.id,
    task_id: row.task_id,
    name: row.title,
    open_type: row.open_type,
    item_id: row.item_id,
    search_url: appendQuery(row.auction_url, FIRST_PAGE_MARKER),
  }
}

// The task object of one row of "批量采集SKU".
export function batchRowSkuTask(row) {
  return {
    id: row.id,
    task_id: row.task_id,
    name: row.title,
    item_id: row.item_id,
    search_url: row.auction_url,
    open_type: row.open_type,
  }
}

// A row found to have its SKU rows: said so and marked, nothing queued.
function collected(row, markCollected) {
  notice(ALREADY_COLLECTED_TEXT)
  markCollected?.({ ...row, sku_state: 1, sku_state_name: '已采集' })
  return 'collected'
}

export async function collectRowSku(row, markCollected) {
  try {
    const reply = await bridgeReply(LocalApiPatchGet(SKU_STATE_PATCH_GET, [row.id]))
    const states = reply.data && typeof reply.data === 'object' ? reply.data : {}
    if (states[row.id] === true) return collected(row, markCollected)
    const outcome = await queuePageRequest(rowSkuTask(row), row.platform, TaskType.goodsSku, 0, '')
    if (outcome === Outcome.stored) return collected(row, markCollected)
    notice(queueNotice([outcome]))
    return outcome === Outcome.onItsWay ? 'on_its_way' : 'queued'
  } catch (e) {
    showError(e)
    return 'failed'
  }
}

export async function collectRowsSku(rows) {
  const wanted = (rows ?? []).filter((row) => skuState(row) !== 1)
  if (wanted.length === 0) {
    notice(NOTHING_TO_COLLECT_TEXT)
    return 0
  }
  const outcomes = []
  const queued = () => outcomes.filter((o) => o === Outcome.queued).length
  for (const row of wanted) {
    try {
      outcomes.push(await queuePageRequest(batchRowSkuTask(row), row.platform, TaskType.goodsSku, 0, ''))
    } catch (e) {
      showError(e)
      return queued()
    }
  }
  notice(queueNotice(outcomes))
  return queued()
}
