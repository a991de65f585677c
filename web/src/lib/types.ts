// Shapes of what the agent sends; see the management API and the event stream.

export interface HostStatus {
  endpoint: string
  host_id: string
  public_key: string
  receiving: boolean
  version: string
}

export interface Summary {
  printQueued: number
  printPrinting: number
  printSuccess: number
  printFailed: number
  callbackPending: number
  callbackSuccess: number
  callbackFailed: number
}

export interface EnvStatus {
  webview2: boolean
  office: { word: boolean; excel: boolean; powerpoint: boolean }
}

export interface Credential {
  createdAt: number
  handle: string
  id: string
  label: string
}

export interface Printer {
  credentials: Credential[]
  name: string
}

export interface CredentialSearchResult {
  printer: string
  id: string
  handle: string
  label: string
  createdAt: number
}

export interface HistoryItem {
  id: string
  platform: string | null
  ip: string | null
  printResult: string | null
  errorCode: string | null
  printError: string | null
  callbackResult: string | null
  callbackError: string | null
  createdAt: number
  // What became of the job at the printer; absent for jobs that never reached it.
  outcome?: string
  outcomeReasons?: string[]
  outcomeAt?: number
  cupsJobId?: number
  pagesPrinted?: number
}

/** data of a job-outcome event: the whole outcome of one record. */
export interface JobOutcomeEvent {
  id: string
  outcome: string
  outcomeReasons: string[]
  outcomeAt?: number
  pagesPrinted?: number
}

export interface Marker {
  name: string
  type: string
  color: string
  /** 0-100, or -1 not available, -2 unknown, -3 unknown but not empty. */
  level: number
}

/** One CUPS queue as GET /api/printers/state and the printer-state event give it. */
export interface PrinterState {
  name: string
  state: string
  reasons: string[]
  acceptingJobs: boolean
  markers: Marker[]
}

export interface HistoryPage {
  items: HistoryItem[]
  total: number
}

export interface HistoryDetail extends HistoryItem {
  keyId: string | null
  encrypted: boolean
  printerName: string | null
  url: string | null
  copies: number | null
  pageSize: string | null
  duplex: string | null
  color: string | null
  orientation: string | null
  resolution: string | null
  externalId: string | null
  callbackUrl: string | null
}

export interface PrinterCapabilities {
  pageSize: string[]
  duplex: string[]
  color: string[]
  orientation: string[]
  resolution: string[]
}

export type RevealRequest =
  | { kind: 'host'; field: 'host_id' | 'public_key' }
  | { kind: 'credential'; printer: string; handle: string }
  | { kind: 'history'; id: string; field: 'keyId' | 'url' | 'callbackUrl' | 'ip' }

export const emptySummary: Summary = {
  printQueued: 0,
  printPrinting: 0,
  printSuccess: 0,
  printFailed: 0,
  callbackPending: 0,
  callbackSuccess: 0,
  callbackFailed: 0,
}
