const shortFormat = new Intl.DateTimeFormat(
  typeof navigator === 'undefined' ? undefined : navigator.language,
  { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' },
)
const longFormat = new Intl.DateTimeFormat(
  typeof navigator === 'undefined' ? undefined : navigator.language,
  { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' },
)

export function formatTime(ms: number | null | undefined): string {
  return typeof ms === 'number' && Number.isFinite(ms) ? shortFormat.format(ms) : '-'
}

/** Printer IDs live for years, so their creation date carries the year. */
export function formatDate(ms: number | null | undefined): string {
  return typeof ms === 'number' && Number.isFinite(ms) ? longFormat.format(ms) : '-'
}

export function orDash(value: unknown): string {
  return value === null || value === undefined || value === '' ? '-' : String(value)
}

/** A revealed document address is only opened when it is plain web address. */
export function isWebAddress(value: string | null | undefined): value is string {
  return typeof value === 'string' && /^https?:\/\//i.test(value)
}
