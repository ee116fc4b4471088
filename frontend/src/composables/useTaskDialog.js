// What every task dialog does around its record: opening for a new or a saved task, loading the saved
// one, sending a checked save, "取消" and "删除", and the confirmation dialog its questions go through.
// The dialog keeps its own fields, checks and execution.
//
//   const d = useTaskDialog({ getApi: () => 'goods_task.get', delApi: () => 'goods_task.del', emit })
//   <ConfirmDialog ref="confirmDialog" :title="d.confirmTitle" :content="d.confirmContent" @ok="d.onConfirmed" />
import { computed, ref } from 'vue'
import { Loading } from 'quasar'
import { LocalApiAdd, LocalApiDel, LocalApiGet, LocalApiSet } from '../bridge'
import { showError } from '../utils/errors'
import { bridgeReply } from '../utils/reply'

export const copyRecord = (value) => JSON.parse(JSON.stringify(value ?? {}))

// `getApi()`, `setApi()`, `addApi()` and `delApi()` give the task's api strings; `emit` is the dialog's (it emits "opened" and
// "changed"); `take(record, data)` puts a record into the dialog (the default sets `record`).
export function useTaskDialog({ getApi, setApi, addApi, delApi, emit, take }) {
  const shown = ref(false)
  const record = ref({})
  const taskId = ref('')
  const editing = ref(false)
  const context = ref({})
  // What kept the last load from giving the task (its failure, or "数据不存在"); null after a load that
  // gave it, and before any load.
  const loadFailure = ref(null)
  const saved = computed(() => taskId.value !== '')
  const readonly = computed(() => !editing.value)
  const badgeColor = computed(() => ({ 1: 'blue', 2: 'red', 3: 'green' })[Number(record.value.run_state)] ?? 'grey')
  const put = (data) => (take ? take(record, data) : (record.value = copyRecord(data)))

  const confirmDialog = ref(null)
  const confirmTitle = ref('')
  const confirmContent = ref('')
  let confirmAction = null

  function askConfirm(title, content, action) {
    confirmTitle.value = title
    confirmContent.value = content
    confirmAction = action
    confirmDialog.value.open()
  }

  function onConfirmed() {
    const action = confirmAction
    confirmAction = null
    action?.()
  }

  function close() {
    shown.value = false
  }

  async function open(id, data, ctx) {
    taskId.value = id ? String(id) : ''
    put(data)
    context.value = ctx ?? {}
    loadFailure.value = null
    editing.value = taskId.value === ''
    shown.value = true
    emit('opened')
    if (taskId.value) await load()
  }

  async function load() {
    Loading.show({ message: '正在载入数据' })
    let reply
    try {
      reply = await bridgeReply(LocalApiGet(getApi(), taskId.value))
    } catch (e) {
      Loading.hide()
      loadFailure.value = e
      showError(e)
      return
    }
    Loading.hide()
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {}
    put(data)
    loadFailure.value = data.id ? null : '数据不存在'
    emit('changed', context.value, copyRecord(data))
    if (!data.id) {
      showError(loadFailure.value)
      close()
    }
  }

  // Sends the checked fields of the task (a saved one with its id); on success editing ends and the
  // dialog shows what the program stored, on failure editing goes on.
  async function saveRecord(fields, data) {
    Loading.show({ message: '正在保存数据' })
    try {
      const reply = saved.value
        ? await bridgeReply(LocalApiSet(setApi(), taskId.value, fields, data, true))
        : await bridgeReply(LocalApiAdd(addApi(), fields, data, true))
      Loading.hide()
      const storedData = reply.data && typeof reply.data === 'object' ? reply.data : {}
      editing.value = false
      put(storedData)
      taskId.value = storedData.id ? String(storedData.id) : taskId.value
      emit('changed', context.value, copyRecord(storedData))
    } catch (e) {
      Loading.hide()
      showError(e)
    }
  }

  function cancel() {
    if (saved.value) {
      editing.value = false
      load()
    } else {
      close()
    }
  }

  function remove() {
    askConfirm('删除确认', '任务结果数据也会被删除，确定删除当前任务？', async () => {
      Loading.show({ message: '正在删除数据' })
      try {
        await bridgeReply(LocalApiDel(delApi(), taskId.value))
        Loading.hide()
        emit('changed', context.value, {})
        close()
      } catch (e) {
        Loading.hide()
        showError(e)
      }
    })
  }

  return {
    shown,
    record,
    taskId,
    editing,
    context,
    loadFailure,
    saved,
    readonly,
    badgeColor,
    confirmDialog,
    confirmTitle,
    confirmContent,
    askConfirm,
    onConfirmed,
    close,
    open,
    load,
    saveRecord,
    cancel,
    remove,
  }
}
