import { createRouter, createWebHashHistory } from 'vue-router'

export const routes = [
  { path: '/', component: () => import('../pages/StartPage.vue') },
  { path: '/:catchAll(.*)*', component: () => import('../pages/StartPage.vue') },
]

export function createAppRouter() {
  return createRouter({
    history: createWebHashHistory(),
    routes,
    scrollBehavior: () => ({ left: 0, top: 0 }),
  })
}
