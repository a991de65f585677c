import type { AgentApi } from './api'
import type { RevealRequest } from './types'

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text)
    return
  } catch {
    // The asynchronous clipboard refuses when the window lacks focus; the older command
    // works within the click's user activation.
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  const copied = document.execCommand('copy')
  area.remove()
  if (!copied) throw new Error('clipboard refused')
}

/** Copies a plain text, or the full value behind a mask after asking the agent to reveal it. */
export async function copyValue(api: AgentApi, source: { text?: string; reveal?: RevealRequest }): Promise<void> {
  let text = source.text
  if (source.reveal) {
    const answer = await api.reveal(source.reveal)
    text = answer?.value ?? undefined
  }
  if (typeof text !== 'string') throw new Error('nothing to copy')
  await writeClipboard(text)
}
