// The routes of the UI. Every page inside the main layout is one entry of `mainPages` (path without the
// leading "/", the page component loaded when first shown, optional props); the drawer's entries are in
// layouts/drawerLinks.js.

// Pages that serve more than one route with other properties.
const TaskResultGoodsPage = () => import('../pages/TaskResultGoodsPage.vue')
const TaskResultGoodsSkuPage = () => import('../pages/TaskResultGoodsSkuPage.vue')
const ItemTaskResultPage = () => import('../pages/ItemTaskResultPage.vue')

export const mainPages = [
  { path: '', name: 'home', component: () => import('../pages/HomePage.vue') },
  { path: 'goods_task', name: 'goods_task', component: () => import('../pages/GoodsTaskPage.vue') },
  { path: 'shop_task', name: 'shop_task', component: () => import('../pages/ShopTaskPage.vue') },
  { path: 'setting', name: 'setting', component: () => import('../pages/SettingPage.vue') },
  {
    path: 'task_result_goods',
    name: 'task_result_goods',
    component: TaskResultGoodsPage,
    props: { taskType: 0, title: '商品结果查询' },
  },
  {
    path: 'task_result_goods_sku',
    name: 'task_result_goods_sku',
    component: TaskResultGoodsSkuPage,
    props: { taskType: 0, title: '商品SKU结果查询' },
  },
  {
    path: 'shop_task_result_goods',
    name: 'shop_task_result_goods',
    component: TaskResultGoodsPage,
    props: { taskType: 1, title: '店铺商品结果查询' },
  },
  {
    path: 'shop_task_result_goods_sku',
    name: 'shop_task_result_goods_sku',
    component: TaskResultGoodsSkuPage,
    props: { taskType: 1, title: '店铺商品SKU结果查询' },
  },
  { path: 'task_queue', name: 'task_queue', component: () => import('../pages/TaskQueuePage.vue') },
  { path: 'sku_task', name: 'sku_task', component: () => import('../pages/SkuTaskPage.vue') },
  {
    path: 'sku_task_result',
    name: 'sku_task_result',
    component: ItemTaskResultPage,
    props: { kind: 'sku', title: 'SKU结果查询' },
  },
  { path: 'comment_task', name: 'comment_task', component: () => import('../pages/CommentTaskPage.vue') },
  {
    path: 'comment_task_result',
    name: 'comment_task_result',
    component: ItemTaskResultPage,
    props: { kind: 'comment', title: '评价结果查询' },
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
