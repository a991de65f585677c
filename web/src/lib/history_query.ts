import type { Query } from './api'
import type { Summary } from './types'

export const HISTORY_PAGE_SIZE = 20

export const historyFilters = [
  'all',
  'print:queued',
  'print:printing',
  'print:success',
  'print:failed',
  'callback:none',
  'callback:success',
  'callback:failed',
  'outcome:pending',
  'outcome:printed',
  'outcome:aborted',
  'outcome:canceled',
  'outcome:expired',
] as const

export type HistoryFilter = (typeof historyFilters)[number]

/** Dictionary key of each filter option's text. */
export const filterTextKeys: Record<HistoryFilter, string> = {
  all: 'task.labels.all',
  'print:queued': 'task.status.queued',
  'print:printing': 'task.status.printing',
  'print:success': 'task.status.success',
  'print:failed': 'task.status.failed',
  'callback:none': 'task.callback.none',
  'callback:success': 'task.callback.success',
  'callback:failed': 'task.callback.failed',
  'outcome:pending': 'task.outcome.pending',
  'outcome:printed': 'task.outcome.printed',
  'outcome:aborted': 'task.outcome.aborted',
  'outcome:canceled': 'task.outcome.canceled',
  'outcome:expired': 'task.outcome.expired',
}

/** The filter options as the selector groups them: the print and callback ones, then the outcomes. */
export const filterGroups: Array<{ labelKey?: string; options: HistoryFilter[] }> = [
  { options: historyFilters.filter((f) => !f.startsWith('outcome:')) },
  { labelKey: 'task.labels.outcome', options: historyFilters.filter((f) => f.startsWith('outcome:')) },
]

/**
 * Query of one history page. A search text wins over the filter: the free-text search already
 * spans every field, and combining both would hide records the user is typing for.
 */
export function buildHistoryQuery(search: string, filter: HistoryFilter, offset: number): Query {
  const query: Query = { limit: HISTORY_PAGE_SIZE, offset }
  const text = search.trim()
  if (text) {
    query.q = text
    return query
  }
  const [kind, value] = filter.split(':')
  if (kind === 'print') query.print_result = value
  else if (kind === 'callback') query.callback_result = value
  else if (kind === 'outcome') query.outcome = value
  return query
}

export type CounterKey = keyof Summary | 'total'

/** The history filter a counter opens. */
export const counterFilters: Record<CounterKey, HistoryFilter> = {
  printQueued: 'print:queued',
  printPrinting: 'print:printing',
  printSuccess: 'print:success',
  printFailed: 'print:failed',
  callbackPending: 'callback:none',
  callbackSuccess: 'callback:success',
  callbackFailed: 'callback:failed',
  total: 'all',
}

export function totalJobs(summary: Summary): number {
  return summary.printQueued + summary.printPrinting + summary.printSuccess + summary.printFailed
}
