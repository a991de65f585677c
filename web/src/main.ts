import { createApp } from 'vue'
import App from './App.vue'
import { useElement } from './element'
import { texts } from './i18n'
import { startEvents } from './lib/page'
import './styles.css'

document.documentElement.lang = texts.language
const app = createApp(App)
useElement(app)
app.mount('#app')
startEvents()
