import type { Credential, CredentialSearchResult, Printer } from './types'

export interface PrinterRow {
  printer: string
  credential: Credential | null
  /** Rows the printer's name and action cells span: >0 on its first row, 0 on the others. */
  span: number
}

/** One row per printer ID, and one row for a printer without any. */
export function printerRows(printers: Printer[]): PrinterRow[] {
  const rows: PrinterRow[] = []
  for (const printer of printers) {
    if (printer.credentials.length === 0) {
      rows.push({ printer: printer.name, credential: null, span: 1 })
      continue
    }
    printer.credentials.forEach((credential, index) => {
      rows.push({ printer: printer.name, credential, span: index === 0 ? printer.credentials.length : 0 })
    })
  }
  return rows
}

/** Search results each stand on their own row, even when several share a printer. */
export function searchRows(results: CredentialSearchResult[]): PrinterRow[] {
  return results.map((result) => ({
    printer: result.printer,
    credential: { createdAt: result.createdAt, handle: result.handle, id: result.id, label: result.label },
    span: 1,
  }))
}

/**
 * Default label of a new printer ID: numbered after every ID of every printer, so the
 * third ID on the computer is "Platform 3" whichever printer it belongs to.
 */
export function defaultCredentialLabel(prefix: string, printers: Printer[]): string {
  const existing = printers.reduce((count, printer) => count + printer.credentials.length, 0)
  return `${prefix}${existing + 1}`
}
