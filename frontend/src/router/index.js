import { createRouter, createWebHashHistory } from 'vue-router'
import { routes } from './routes'
import { authGuard } from './guard'

// The router in hash mode; `logined()` tells the guard whether a user is signed in.
export function createAppRouter(logined) {
  const router = createRouter({
    history: createWebHashHistory(),
    routes,
    scrollBehavior: () => ({ left: 0, top: 0 }),
  })
  router.beforeEach((to) => authGuard(to, logined()))
  return router
}
