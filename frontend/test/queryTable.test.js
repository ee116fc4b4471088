import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { h, isProxy } from 'vue'
import { Loading, Notify, Quasar } from 'quasar'

vi.mock('../src/bridge', async (importOriginal) => ({
  ...(await importOriginal()),
  LocalApiCommonQueryList: vi.fn(),
  ShowSaveFileDialog: vi.fn(),
  WriteTextFile: vi.fn(),
  BrowserOpenURL: vi.fn(),
}))
const bridge = await import('../src/bridge')
const { default: QueryTable } = await import('../src/components/QueryTable.vue')

const COLUMNS = [
  { label: '名称', field: 'name', name: 'name', align: 'left' },
  { label: '图片', field: 'pics', name: 'pics', align: 'left', cellType: 'images', imgWidth: 50, imgHeight: 50 },
  { label: '网址', field: 'url', name: 'url', align: 'left', zqLink: true },
  { label: '主图', field: 'pic', name: 'pic', align: 'left', zqLink: true, zqImg: true },
  { label: '预览', field: 'preview', name: 'preview', align: 'left', zqImg: true },
  { label: '采集SKU', field: 'flag', name: 'flag', align: 'center', dtype: 'bool' },
]

function rowsOf(count) {
  return Array.from({ length: count }, (_, i) => ({ rptid: i + 1, id: `r${i + 1}`, name: `第${i + 1}行`, flag: i % 2 }))
}

// The program's list: at most `limit` rows after the offset; `requests` keeps what the table asked.
function fakeList(rows, columns = COLUMNS) {
  const requests = []
  bridge.LocalApiCommonQueryList.mockImplementation(async (api, request) => {
    requests.push(request)
    const reset = request.reset === true || !request.rpttag
    const offset = reset ? 0 : request.offset
    return {
      errcode: 0,
      data: rows.slice(offset, offset + request.limit),
      extra: { reset, offset, rpttag: 'tag1', rptcount: rows.length, limit: request.limit, columns },
    }
  })
  return requests
}

let notices, errors
beforeEach(() => {
  vi.clearAllMocks()
  document.body.innerHTML = ''
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
})

function mountTable(props = {}, slots = {}) {
  return mount(QueryTable, {
    attachTo: document.body,
    props: { queryApiUrl: 'task_result_goods.list', queryBody: { filter: { task_type: 0 } }, ...props },
    slots,
    global: { plugins: [[Quasar, {}]] },
  })
}

const bodyRows = (w) => w.findAll('tbody tr.q-tr, tbody tr').filter((tr) => tr.findAll('td').length > 1)
const firstCells = (w) => bodyRows(w).map((tr) => tr.findAll('td').find((td) => !td.find('.q-checkbox').exists()).text())

describe('the query table', () => {
  it('shows nothing before the first query and asks nothing', async () => {
    const w = mountTable()
    await flushPromises()
    expect(bridge.LocalApiCommonQueryList).not.toHaveBeenCalled()
    expect(bodyRows(w)).toHaveLength(0)
    expect(w.find('[data-test=query-table-total]').exists()).toBe(false)
  })

  it('pages through 41 rows at 20 a page, asking for a page when it is first shown', async () => {
    const requests = fakeList(rowsOf(41))
    const w = mountTable()
    await w.vm.loadData(true)
    await flushPromises()
    expect(requests).toEqual([{ filter: { task_type: 0 }, limit: 20, rpttag: '', reset: true }])
    expect(bodyRows(w)).toHaveLength(20)
    expect(w.find('[data-test=query-table-total]').text()).toBe('共41条数据')
    expect(w.find('[data-test=query-table-page-size]').text()).toBe('每页20条')
    expect(w.find('[data-test=query-table-pages]').exists()).toBe(true)
    expect(w.vm.currentPage).toBe(1)

    await w.vm.loadData(false, 2)
    await flushPromises()
    expect(firstCells(w)).toEqual(['第41行'])
    expect(w.vm.currentPage).toBe(3)
    await w.vm.loadData(false, 1)
    await flushPromises()
    expect(firstCells(w)[0]).toBe('第21行')
    await w.vm.loadData(false, 2)
    await flushPromises()
    expect(requests.slice(1)).toEqual([
      { limit: 100, rpttag: 'tag1', offset: 40 },
      { limit: 100, rpttag: 'tag1', offset: 20 },
    ])
  })

  it('fills the page from the report when a row on it is removed', async () => {
    const requests = fakeList(rowsOf(45))
    const w = mountTable()
    await w.vm.loadData(true)
    await flushPromises()
    w.vm.removePageRow(4)
    await flushPromises()
    expect(firstCells(w)).toEqual(rowsOf(21).filter((_, i) => i !== 4).map((r) => r.name))
    expect(w.find('[data-test=query-table-total]').text()).toBe('共44条数据')
    // Then the last page: the rows after the removed one, none twice.
    await w.vm.loadData(false, 2)
    await flushPromises()
    expect(firstCells(w)).toEqual(['第42行', '第43行', '第44行', '第45行'])
    expect(requests.slice(1).map((r) => r.offset)).toEqual([20])
  })

  it('hands the page the rows as the program gave them, not reactive copies', async () => {
    fakeList(rowsOf(5))
    const w = mountTable({ selection: 'multiple' })
    await w.vm.loadData(true)
    await flushPromises()
    await w.findAll('tbody .q-checkbox')[1].trigger('click')
    await bodyRows(w)[2].trigger('dblclick')
    await flushPromises()
    const [row] = w.emitted('rowDblclick')[0]
    const [selectedRow] = w.vm.getSelection()
    expect(isProxy(row)).toBe(false)
    expect(isProxy(selectedRow)).toBe(false)
    expect(isProxy(w.emitted('selectChanged').at(-1)[0][0])).toBe(false)
    const reply = await bridge.LocalApiCommonQueryList.mock.results[0].value
    expect(row).toBe(reply.data[2])
    expect(selectedRow).toBe(reply.data[1])
  })

  it('keeps its bottom bar inside the height that the page gives the list', async () => {
    const w = mountTable({ tableStyle: { height: 'calc(100vh - 82px)' } })
    const area = w.find('[data-test=query-table]')
    expect(area.attributes('style')).toContain('height: calc(100vh - 82px)')
    expect(area.find('[data-test=query-table-bottom]').exists()).toBe(true)
    expect(area.find('.q-table__container').attributes('style') ?? '').not.toContain('height')
  })

  it('hides the count and the page selector for an empty report', async () => {
    fakeList([])
    const w = mountTable()
    await w.vm.loadData(true)
    await flushPromises()
    expect(bodyRows(w)).toHaveLength(0)
    expect(w.find('[data-test=query-table-total]').exists()).toBe(false)
    expect(w.find('[data-test=query-table-pages]').exists()).toBe(false)
  })

  it('keeps the rows on show when a query fails, and shows the error', async () => {
    fakeList(rowsOf(3))
    const w = mountTable()
    await w.vm.loadData(true)
    bridge.LocalApiCommonQueryList.mockResolvedValueOnce({ errcode: -1, errmsg: '数据库访问失败' })
    await w.vm.loadData(true)
    await flushPromises()
    expect(errors).toEqual(['数据库访问失败'])
    expect(bodyRows(w)).toHaveLength(3)
  })

  it('reports each change of the selection, and a new query clears it', async () => {
    fakeList(rowsOf(5))
    const w = mountTable({ selection: 'multiple' })
    expect(w.find('.q-checkbox').exists()).toBe(false)
    await w.vm.loadData(true)
    await flushPromises()
    const boxes = () => w.findAll('tbody .q-checkbox')
    expect(boxes()).toHaveLength(5)
    await boxes()[1].trigger('click')
    await boxes()[3].trigger('click')
    await flushPromises()
    const events = w.emitted('selectChanged')
    expect(events.at(-1)[0].map((r) => r.id)).toEqual(['r2', 'r4'])
    expect(w.vm.getSelection().map((r) => r.id)).toEqual(['r2', 'r4'])

    await w.vm.loadData(true)
    await flushPromises()
    expect(w.emitted('selectChanged').at(-1)[0]).toEqual([])
    expect(w.vm.getSelection()).toEqual([])
  })

  it('passes a double click on with the row and its position on the page', async () => {
    fakeList(rowsOf(25))
    const w = mountTable()
    await w.vm.loadData(false, 1)
    await flushPromises()
    await bodyRows(w)[2].trigger('dblclick')
    expect(w.emitted('rowDblclick')[0]).toEqual([expect.objectContaining({ id: 'r23' }), 2])
  })

  it('replaces a row on show and in the cache', async () => {
    fakeList(rowsOf(25))
    const w = mountTable()
    await w.vm.loadData(true)
    await w.vm.loadData(false, 1)
    w.vm.setPageRowData(1, { rptid: 22, id: 'r22', name: '改过的行' })
    await flushPromises()
    expect(firstCells(w)[1]).toBe('改过的行')
    await w.vm.loadData(false, 0)
    await w.vm.loadData(false, 1)
    await flushPromises()
    expect(firstCells(w)[1]).toBe('改过的行')
  })

  it('renders cells as text, links and images only for web addresses, and flags as check marks', async () => {
    fakeList([
      {
        id: 'a',
        title: '商品A',
        name: '<img src=x onerror="window.hacked=1">',
        pics: 'https://img.example.com/1.jpg,https://img.example.com/2.jpg, https://img.example.com/3.jpg',
        url: 'https://item.example.com/?id=1',
        pic: 'https://img.example.com/main.jpg',
        preview: 'https://img.example.com/p.jpg',
        flag: 1,
      },
      { id: 'b', name: 'B', pics: 'javascript:alert(1),https://img.example.com/4.jpg', url: 'javascript:alert(1)', flag: 0 },
      { id: 'c', name: 'C', pics: '', url: null, flag: '' },
    ])
    const w = mountTable()
    await w.vm.loadData(true)
    await flushPromises()
    const rows = bodyRows(w)
    const cells = (i) => rows[i].findAll('td')

    expect(cells(0)[0].text()).toBe('<img src=x onerror="window.hacked=1">')
    expect(cells(0)[0].find('img').exists()).toBe(false)

    const boxes = cells(0)[1].findAll('[data-test=query-table-image]')
    expect(boxes).toHaveLength(3)
    expect(boxes.map((b) => b.find('img').attributes('src'))).toEqual([
      'https://img.example.com/1.jpg',
      'https://img.example.com/2.jpg',
      'https://img.example.com/3.jpg',
    ])
    expect(boxes[0].attributes('style')).toContain('width: 50px')
    await boxes[1].trigger('click')
    expect(bridge.BrowserOpenURL).toHaveBeenLastCalledWith('https://img.example.com/2.jpg')
    expect(cells(1)[1].findAll('[data-test=query-table-image]')).toHaveLength(1)
    expect(cells(2)[1].findAll('[data-test=query-table-image]')).toHaveLength(0)

    const link = cells(0)[2].find('a')
    expect(link.text()).toBe('https://item.example.com/?id=1')
    expect(link.attributes('title')).toBe('点击跳转链接页面')
    await link.trigger('click')
    expect(bridge.BrowserOpenURL).toHaveBeenLastCalledWith('https://item.example.com/?id=1')
    expect(cells(1)[2].find('a').exists()).toBe(false)
    expect(cells(1)[2].text()).toBe('javascript:alert(1)')

    expect(cells(0)[3].find('a').text()).toBe('https://img.example.com/main.jpg')
    expect(cells(0)[4].text()).toBe('')

    expect(cells(0)[5].find('[data-test=query-table-check]').exists()).toBe(true)
    expect(cells(1)[5].find('[data-test=query-table-check]').exists()).toBe(false)
    expect(cells(2)[5].find('[data-test=query-table-check]').exists()).toBe(false)
  })

  it("uses the page's cell slots and column function, and exports only the list's columns", async () => {
    fakeList(rowsOf(2), [COLUMNS[0]])
    const w = mountTable(
      {
        exportTitle: '商品结果查询',
        tableColumnsFn: (cols) => (cols.length ? [...cols, { name: '_opn', field: '_opn', label: '操作', align: 'left' }] : cols),
      },
      {
        top: () => h('span', { 'data-test': 'filters' }, 'filters'),
        'body-cell-_opn': (scope) => h('td', { 'data-test': 'opn' }, `详情${scope.pageIndex}`),
      },
    )
    expect(w.find('[data-test=filters]').exists()).toBe(true)
    await w.vm.loadData(true)
    await flushPromises()
    expect(w.findAll('[data-test=opn]').map((c) => c.text())).toEqual(['详情0', '详情1'])

    bridge.ShowSaveFileDialog.mockResolvedValue({ errcode: 0, filePath: '/tmp/x.csv' })
    bridge.WriteTextFile.mockResolvedValue({ errcode: 0 })
    await w.find('[data-test=query-table-export]').trigger('click')
    await flushPromises()
    document.querySelector('[data-test=query-table-export-all]').click()
    await flushPromises()
    expect(bridge.ShowSaveFileDialog.mock.calls[0][0]).toMatch(/^商品结果查询\d{14}\.csv$/)
    expect(bridge.WriteTextFile).toHaveBeenCalledWith('/tmp/x.csv', '名称\n第1行\n第2行\n')
    expect(notices).toEqual(['导出成功'])
  })

  it('hides the bottom bar on request', async () => {
    const w = mountTable({ hideBottom: true })
    expect(w.find('[data-test=query-table-bottom]').exists()).toBe(false)
  })
})
