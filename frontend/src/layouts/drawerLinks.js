// The drawer's entries below the application entry, in order (images under public/images/).
export const drawerLinks = [
  { title: '商品采集任务', caption: '商品关键词搜索', img: 'task.svg', link: '/goods_task' },
  { title: '商品结果查询', caption: '查看商品采集任务结果', img: 'task_result.svg', link: '/task_result_goods' },
  {
    title: '商品SKU查询',
    caption: '查看商品采集的SKU结果',
    img: 'task_result.svg',
    link: '/task_result_goods_sku',
    separator: true,
  },
  { title: '店铺商品采集任务', caption: '店铺商品关键词搜索', img: 'shop_task.svg', link: '/shop_task' },
  {
    title: '店铺商品结果查询',
    caption: '查看店铺商品采集任务结果',
    img: 'shop_task_result.svg',
    link: '/shop_task_result_goods',
  },
  {
    title: '店铺商品SKU查询',
    caption: '查看店铺商品采集的SKU结果',
    img: 'shop_task_result.svg',
    link: '/shop_task_result_goods_sku',
    separator: true,
  },
  { title: 'SKU采集任务', caption: '批量商品链接采集SKU', img: 'task.svg', link: '/sku_task' },
  {
    title: 'SKU结果查询',
    caption: '批量商品链接采集SKU结果',
    img: 'task_result.svg',
    link: '/sku_task_result',
    separator: true,
  },
  { title: '评价采集任务', caption: '批量商品链接采集评价', img: 'task.svg', link: '/comment_task' },
  {
    title: '评价结果查询',
    caption: '批量商品链接采集评价结果',
    img: 'task_result.svg',
    link: '/comment_task_result',
    separator: true,
  },
  { title: '任务执行序列', caption: '查看任务执行序列', img: 'task_queue.svg', link: '/task_queue', separator: true },
  { title: '系统设置', caption: '系统运行参数设置', img: 'setting.svg', link: '/setting' },
]
