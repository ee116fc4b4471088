import { createApp } from 'vue'
import { Quasar, Dialog, Loading, LocalStorage, Notify } from 'quasar'
import { createPinia } from 'pinia'
import '@quasar/extras/material-icons/material-icons.css'
import 'quasar/dist/quasar.css'

import App from './App.vue'
import { createAppRouter } from './router'

const app = createApp(App)
app.use(Quasar, { plugins: { Dialog, Loading, LocalStorage, Notify } })
app.use(createPinia())
app.use(createAppRouter())
app.mount('#q-app')
