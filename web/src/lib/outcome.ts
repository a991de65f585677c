// What happened to a job at the printer, and the state of the printers themselves, as words.
// The agent sends CUPS' own keywords; this turns them into dictionary keys and display values,
// and keeps the rows and printer states of the page current as events arrive.
import type { HistoryItem, JobOutcomeEvent, Marker, PrinterState } from './types'

export const outcomes = ['pending', 'printed', 'aborted', 'canceled', 'expired'] as const
export type Outcome = (typeof outcomes)[number]

export function isOutcome(value: unknown): value is Outcome {
  return typeof value === 'string' && (outcomes as readonly string[]).includes(value)
}

/** Dictionary key of an outcome's word; an outcome this page does not know has none. */
export function outcomeTextKey(outcome: string | null | undefined): string | undefined {
  return isOutcome(outcome) ? `task.outcome.${outcome}` : undefined
}

/** Tag colour of an outcome: printed is good news, aborted bad, a job still waiting a warning. */
export function outcomeTag(outcome: string | null | undefined): 'primary' | 'danger' | 'warning' | 'info' {
  switch (outcome) {
    case 'printed':
      return 'primary'
    case 'aborted':
      return 'danger'
    case 'pending':
      return 'warning'
    default:
      return 'info'
  }
}

export const queueStates = ['idle', 'printing', 'stopped'] as const
export type QueueState = (typeof queueStates)[number]

export function queueStateTextKey(state: string | null | undefined): string | undefined {
  return typeof state === 'string' && (queueStates as readonly string[]).includes(state)
    ? `printers.state.${state}`
    : undefined
}

export function queueStateTag(state: string | null | undefined): 'success' | 'primary' | 'danger' | 'info' {
  return state === 'idle' ? 'success' : state === 'printing' ? 'primary' : state === 'stopped' ? 'danger' : 'info'
}

// Reasons with a word of their own; printer-state-reasons come without their -error, -warning
// or -report suffix, job-state-reasons as CUPS names them.
const reasonKeys: Record<string, string> = {
  offline: 'offline',
  'media-empty': 'mediaEmpty',
  'media-needed': 'mediaEmpty',
  'media-jam': 'mediaJam',
  'toner-low': 'tonerLow',
  'toner-empty': 'tonerEmpty',
  'door-open': 'doorOpen',
  paused: 'paused',
  'printer-stopped': 'printerStopped',
  'job-held': 'jobHeld',
  'job-hold-until-specified': 'jobHeld',
  'aborted-by-system': 'abortedBySystem',
  'job-canceled-at-device': 'canceledAtDevice',
}

// Reasons that only restate the outcome they come with.
const restating = new Set([
  'none',
  'job-completed-successfully',
  'job-canceled-by-user',
  'job-printing',
  'job-queued',
  'job-incoming',
])

/** A keyword without its severity suffix: "media-empty-error" and "media-empty" are one reason. */
export function baseReason(keyword: string): string {
  return keyword.replace(/-(error|warning|report)$/, '')
}

export interface ReasonWord {
  /** The keyword as the agent sent it, for a tooltip or a test to find. */
  keyword: string
  /** Dictionary key of its word, or undefined when the keyword itself is shown. */
  textKey?: string
  /** What to show when there is no word: the keyword without its suffix. */
  fallback: string
}

/**
 * The reasons worth showing, in the order given, each once. Reasons that restate the outcome
 * ("job-completed-successfully" beside Printed) and "none" are left out.
 */
export function reasonWords(reasons: readonly unknown[] | null | undefined): ReasonWord[] {
  const seen = new Set<string>()
  const words: ReasonWord[] = []
  for (const reason of reasons ?? []) {
    if (typeof reason !== 'string' || reason === '') continue
    const base = baseReason(reason)
    if (restating.has(base) || seen.has(base)) continue
    seen.add(base)
    const key = reasonKeys[base]
    words.push({ keyword: reason, textKey: key ? `reasons.${key}` : undefined, fallback: base })
  }
  return words
}

/** A supply level as a bar (0-100), or the key of the words for a level the printer cannot give. */
export function markerLevel(marker: Pick<Marker, 'level'>): { percent: number } | { textKey: string } {
  const level = marker.level
  if (typeof level === 'number' && Number.isFinite(level) && level >= 0) {
    return { percent: Math.min(100, Math.round(level)) }
  }
  // -1: not available, -2: unknown, -3: unknown but not empty.
  if (level === -1) return { textKey: 'printers.supplies.unavailable' }
  if (level === -3) return { textKey: 'printers.supplies.someLeft' }
  return { textKey: 'printers.supplies.unknown' }
}

/**
 * The colour to paint a supply's bar with. CUPS gives "#RRGGBB", several joined for a
 * multi-colour supply ("#00FFFF#FF00FF#FFFF00"), or "none"; anything else gets the neutral
 * colour so no text from the printer reaches the style sheet.
 */
export function markerColors(color: string | null | undefined): string[] {
  const found = typeof color === 'string' ? color.match(/#[0-9a-fA-F]{6}/g) : null
  return found && found.length > 0 ? found.map((c) => c.toUpperCase()) : []
}

export function markerBackground(color: string | null | undefined): string {
  const colors = markerColors(color)
  if (colors.length === 0) return 'var(--el-color-info)'
  if (colors.length === 1) return colors[0]
  const step = 100 / colors.length
  const stops = colors.map((c, i) => `${c} ${(i * step).toFixed(2)}% ${((i + 1) * step).toFixed(2)}%`)
  return `linear-gradient(90deg, ${stops.join(', ')})`
}

/**
 * Applies a job-outcome event to the history rows it names. Returns true when a row changed.
 * Members the event leaves out are removed from the row, since the event carries the whole
 * outcome (outcomeAt is absent while the job waits, pagesPrinted unless the printer counted).
 */
export function applyJobOutcome(rows: HistoryItem[], event: unknown): boolean {
  if (!event || typeof event !== 'object') return false
  const e = event as Partial<JobOutcomeEvent>
  if (typeof e.id !== 'string' || typeof e.outcome !== 'string') return false
  let changed = false
  for (const row of rows) {
    if (row.id !== e.id) continue
    row.outcome = e.outcome
    row.outcomeReasons = Array.isArray(e.outcomeReasons) ? e.outcomeReasons : []
    if (typeof e.outcomeAt === 'number') row.outcomeAt = e.outcomeAt
    else delete row.outcomeAt
    if (typeof e.pagesPrinted === 'number') row.pagesPrinted = e.pagesPrinted
    else delete row.pagesPrinted
    changed = true
  }
  return changed
}

/** The printers' states by queue name: a full list replaces them, one printer-state event updates one. */
export class PrinterStates {
  private readonly byName = new Map<string, PrinterState>()

  replaceAll(list: unknown): void {
    if (!Array.isArray(list)) return
    this.byName.clear()
    for (const item of list) this.update(item)
  }

  update(item: unknown): void {
    if (!item || typeof item !== 'object') return
    const state = item as PrinterState
    if (typeof state.name !== 'string' || state.name === '') return
    this.byName.set(state.name, {
      ...state,
      reasons: Array.isArray(state.reasons) ? state.reasons : [],
      markers: Array.isArray(state.markers) ? state.markers : [],
    })
  }

  get(name: string): PrinterState | undefined {
    return this.byName.get(name)
  }

  all(): PrinterState[] {
    return [...this.byName.values()]
  }
}
