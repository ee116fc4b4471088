// The routes of the UI. Every page inside the main layout is one entry of `mainPages` (path without the
// leading "/", the page component loaded when first shown, optional props); the drawer's entries are in
// layouts/drawerLinks.js. A page that is not built yet shows PlaceholderPage with its title and, for a
// list page, its list (api string, fixed filter, selection mode).
const Placeholder = () => import('../pages/PlaceholderPage.vue')

const resultList = (api, taskType) => ({ api, filter: { task_type: taskType }, selection: 'multiple' })
const goodsSkuList = (taskType) => ({ api: 'task_result_goods_sku.list', filter: { task_type: taskType } })

export const mainPages = [
  { path: '', name: 'home', component: Placeholder, props: { title: '首页' } },
  { path: 'goods_task', name: 'goods_task', component: () => import('../pages/GoodsTaskPage.vue') },
  { path: 'shop_task', name: 'shop_task', component: () => import('../pages/ShopTaskPage.vue') },
  { path: 'setting', name: 'setting', component: Placeholder, props: { title: '系统设置' } },
  {
    path: 'task_result_goods',
    name: 'task_result_goods',
    component: Placeholder,
    props: { title: '商品结果查询', list: resultList('task_result_goods.list', 0) },
  },
  {
    path: 'task_result_goods_sku',
    name: 'task_result_goods_sku',
    component: Placeholder,
    props: { title: '商品SKU结果查询', list: goodsSkuList(0) },
  },
  {
    path: 'shop_task_result_goods',
    name: 'shop_task_result_goods',
    component: Placeholder,
    props: { title: '店铺商品结果查询', list: resultList('task_result_goods.list', 1) },
  },
  {
    path: 'shop_task_result_goods_sku',
    name: 'shop_task_result_goods_sku',
    component: Placeholder,
    props: { title: '店铺商品SKU结果查询', list: goodsSkuList(1) },
  },
  { path: 'task_queue', name: 'task_queue', component: Placeholder, props: { title: '任务执行序列' } },
  { path: 'sku_task', name: 'sku_task', component: () => import('../pages/SkuTaskPage.vue') },
  {
    path: 'sku_task_result',
    name: 'sku_task_result',
    component: Placeholder,
    props: { title: 'SKU结果查询', list: { api: 'sku_task_result.list' } },
  },
  { path: 'comment_task', name: 'comment_task', component: () => import('../pages/CommentTaskPage.vue') },
  {
    path: 'comment_task_result',
    name: 'comment_task_result',
    component: Placeholder,
    props: { title: '评价结果查询', list: { api: 'comment_task_result.list' } },
  },
]

export const routes = [
  {
    path: '/login',
    name: 'login',
    component: () => import('../pages/LoginPage.vue'),
    meta: { ignoreAuth: true },
  },
  {
    path: '/',
    component: () => import('../layouts/MainLayout.vue'),
    children: mainPages,
  },
  { path: '/:catchAll(.*)*', name: 'not_found', component: () => import('../pages/ErrorNotFound.vue') },
]
