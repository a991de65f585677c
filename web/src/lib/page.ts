import { reactive } from 'vue'
import { ElMessage } from 'element-plus'
import { createAgentApi, createApiClient } from './api'
import { Channels, connectEvents } from './channels'
import { texts } from '../i18n'
import { emptySummary, type EnvStatus, type HostStatus, type Summary } from './types'

// The session token is the whole fragment of the address the agent opened; read once, so a
// later change of the fragment does not change who the page is.
export const token = typeof location === 'undefined' ? '' : location.hash.replace(/^#/, '')

export const api = createAgentApi(createApiClient(token))
export const channels = new Channels()

export interface LiveState {
  live: boolean
  host: HostStatus | null
  summary: Summary
  env: EnvStatus | null
  connection: string
}

export const state: LiveState = reactive({
  live: true,
  host: null,
  summary: { ...emptySummary },
  env: null,
  connection: '',
})

channels.subscribe('status', (value) => (state.live = value === true))
channels.subscribe('host', (value) => (state.host = value as HostStatus))
channels.subscribe('summary', (value) => (state.summary = { ...emptySummary, ...(value as Summary) }))
channels.subscribe('env', (value) => (state.env = value as EnvStatus))
channels.subscribe('connection', (value) => (state.connection = String(value)))

export function startEvents(): void {
  connectEvents(token, channels, (url) => new EventSource(url), () => window.close())
}

export function notify(text: string, kind: 'normal' | 'error' = 'normal', sticky = false): void {
  ElMessage({
    message: text,
    type: kind === 'error' ? 'error' : 'success',
    duration: sticky ? 0 : 3000,
    showClose: sticky,
    grouping: true,
    // A message that stays until closed sits at the bottom, and the page and its views keep
    // room for it below their content, so it never lies over a control for good: the toolbars
    // stay free and everything else scrolls out from under it.
    ...(sticky
      ? { placement: 'bottom' as const, offset: 16, customClass: 'sticky-message', onClose: () => reserveStickySpace(null) }
      : { offset: 72 }),
  })
  if (sticky) requestAnimationFrame(() => reserveStickySpace(document.querySelector('.sticky-message')))
}

let stickySizes: ResizeObserver | null = null

/**
 * Room kept free at the bottom of the page and its views while a sticky message is open,
 * following the message's height (it wraps onto more lines when the window narrows).
 */
function reserveStickySpace(message: Element | null): void {
  const root = document.documentElement.style
  stickySizes?.disconnect()
  stickySizes = null
  if (!message) {
    root.removeProperty('--sticky-message-space')
    return
  }
  const reserve = () =>
    root.setProperty('--sticky-message-space', `${Math.ceil(message.getBoundingClientRect().height) + 32}px`)
  reserve()
  stickySizes = new ResizeObserver(reserve)
  stickySizes.observe(message)
}

export function fail(key: string): void {
  notify(texts.t(key), 'error')
}

export function envMissing(env: EnvStatus | null): Array<'webview2' | 'word' | 'excel' | 'powerpoint'> {
  if (!env) return []
  const missing: Array<'webview2' | 'word' | 'excel' | 'powerpoint'> = []
  if (!env.webview2) missing.push('webview2')
  if (!env.office?.word) missing.push('word')
  if (!env.office?.excel) missing.push('excel')
  if (!env.office?.powerpoint) missing.push('powerpoint')
  return missing
}
