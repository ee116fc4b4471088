// Start-up: the component kit in Chinese (its own texts: date pickers, tables, pagination) with its
// loading overlay, local storage and notifications, the state store and the router; then the
// notification defaults and the remote client; then the UI is mounted.
import { createApp } from 'vue'
import { Quasar, Dialog, Loading, LocalStorage, Notify } from 'quasar'
import quasarLangZhCn from 'quasar/lang/zh-CN'
import { createPinia } from 'pinia'
import '@quasar/extras/material-icons/material-icons.css'
import 'quasar/dist/quasar.css'
import './css/lists.css'
import './css/dialogs.css'

import App from './App.vue'
import { createAppRouter } from './router'
import { useMainStore } from './stores/main'
import { setupRemote } from './utils/remote'
import { ApiUrlBase } from './bridge'

async function boot() {
  const app = createApp(App)
  app.use(Quasar, { plugins: { Dialog, Loading, LocalStorage, Notify }, lang: quasarLangZhCn })
  const pinia = createPinia()
  app.use(pinia)
  const store = useMainStore(pinia)
  const router = createAppRouter(() => store.logined)

  Notify.setDefaults({ position: 'center', timeout: 2500 })

  let baseUrl = ''
  try {
    baseUrl = await ApiUrlBase()
  } catch (e) {
    console.error('no remote service address:', String(e))
  }
  setupRemote({
    baseUrl,
    session: () => store.sessionId,
    // The service no longer knows the session: end it here too and show the login page.
    onExpired: () => {
      store.endLocalSession()
      router.replace('/login')
    },
  })

  app.use(router)
  app.mount('#q-app')
}

boot()
