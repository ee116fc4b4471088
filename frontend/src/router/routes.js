// The routes of the UI. Every page inside the main layout is one entry of `mainPages` (path without the
// leading "/", the page component loaded when first shown, optional props); the drawer's entries are in
// layouts/drawerLinks.js.

// Each route has a component of its own: moving from one list to another then shows a fresh page with
// its own title, filter and rows, never the previous list's.
export const mainPages = [
  { path: '', name: 'home', component: () => import('../pages/HomePage.vue') },
  { path: 'goods_task', name: 'goods_task', component: () => import('../pages/GoodsTaskPage.vue') },
  { path: 'shop_task', name: 'shop_task', component: () => import('../pages/ShopTaskPage.vue') },
  { path: 'setting', name: 'setting', component: () => import('../pages/SettingPage.vue') },
  {
    path: 'task_result_goods',
    name: 'task_result_goods',
    component: () => import('../pages/TaskResultGoodsPage.vue'),
    props: { taskType: 0, title: '商品结果查询' },
  },
  {
    path: 'task_result_goods_sku',
    name: 'task_result_goods_sku',
    component: () => import('../pages/TaskResultGoodsSkuPage.vue'),
    props: { taskType: 0, title: '商品SKU结果查询' },
  },
  {
    path: 'shop_task_result_goods',
    name: 'shop_task_result_goods',
    component: () => import('../pages/ShopTaskResultGoodsPage.vue'),
  },
  {
    path: 'shop_task_result_goods_sku',
    name: 'shop_task_result_goods_sku',
    component: () => import('../pages/ShopTaskResultGoodsSkuPage.vue'),
  },
  { path: 'task_queue', name: 'task_queue', component: () => import('../pages/TaskQueuePage.vue') },
  { path: 'sku_task', name: 'sku_task', component: () => import('../pages/SkuTaskPage.vue') },
  {
    path: 'sku_task_result',
    name: 'sku_task_result',
    component: () => import('../pages/SkuTaskResultPage.vue'),
  },
  { path: 'comment_task', name: 'comment_task', component: () => import('../pages/CommentTaskPage.vue') },
  {
    path: 'comment_task_result',
    name: 'comment_task_result',
    component: () => import('../pages/CommentTaskResultPage.vue'),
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
