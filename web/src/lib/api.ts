import type {
  CredentialSearchResult,
  HistoryDetail,
  HistoryPage,
  PrinterCapabilities,
  PrinterState,
  RevealRequest,
} from './types'

/** A failed request: the message is the agent's answer text (or the status text), plus the status. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

export function statusOf(error: unknown): number | undefined {
  return error instanceof ApiError ? error.status : undefined
}

export type QueryValue = string | number | undefined
export type Query = Record<string, QueryValue>

export interface RequestOptions {
  query?: Query
  body?: unknown
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>

const DEFAULT_TIME_LIMIT_MS = 10_000

// Host refresh talks to the relay and key reset generates a key pair on the agent's side,
// so both may legitimately take longer than an ordinary call.
export function timeLimitMs(method: string, path: string): number {
  if (method === 'POST' && path === '/api/host/refresh') return 15_000
  if (method === 'POST' && path === '/api/host/rotate-key') return 30_000
  return DEFAULT_TIME_LIMIT_MS
}

export function buildUrl(path: string, query?: Query): string {
  if (!query) return path
  const parts: string[] = []
  for (const [name, value] of Object.entries(query)) {
    if (value === undefined) continue
    parts.push(`${encodeURIComponent(name)}=${encodeURIComponent(String(value))}`)
  }
  return parts.length ? `${path}?${parts.join('&')}` : path
}

export function segment(value: string): string {
  return encodeURIComponent(value)
}

export interface ApiClient {
  request<T = unknown>(method: string, path: string, options?: RequestOptions): Promise<T | undefined>
}

export function createApiClient(
  token: string,
  fetchImpl: FetchLike = (input, init) => fetch(input, init),
): ApiClient {
  return {
    async request<T>(method: string, path: string, options: RequestOptions = {}) {
      const headers: Record<string, string> = {}
      let body: string | undefined
      if (options.body !== undefined) {
        headers['Content-Type'] = 'application/json'
        body = JSON.stringify(options.body)
      }
      if (token) headers['x-auth-token'] = token

      const controller = new AbortController()
      const timer = setTimeout(() => controller.abort(), timeLimitMs(method, path))
      try {
        const response = await fetchImpl(buildUrl(path, options.query), {
          method,
          headers,
          body,
          signal: controller.signal,
        })
        if (response.status === 401) throw new ApiError('unauthorized', 401)
        if (response.status === 204) return undefined
        const text = await response.text()
        if (!response.ok) throw new ApiError(text || response.statusText, response.status)
        return text ? (JSON.parse(text) as T) : undefined
      } finally {
        clearTimeout(timer)
      }
    },
  }
}

/** The calls of the management API that the page makes. */
export function createAgentApi(client: ApiClient) {
  const r = client.request.bind(client)
  return {
    history: (query: Query) => r<HistoryPage>('GET', '/api/history', { query }),
    historyDetail: (id: string) => r<HistoryDetail>('GET', `/api/history/${segment(id)}`),
    capabilities: (printer: string) =>
      r<PrinterCapabilities>('GET', `/api/printers/${segment(printer)}/capabilities`),
    searchCredentials: (q: string) =>
      r<CredentialSearchResult[]>('GET', '/api/credentials/search', { query: { q } }),
    refreshHost: () => r('POST', '/api/host/refresh'),
    setReceiving: (receiving: boolean) => r('POST', '/api/host/receiving', { body: { receiving } }),
    rotateKey: () => r('POST', '/api/host/rotate-key'),
    createCredential: (printer: string, label: string) =>
      r('POST', `/api/credentials/${segment(printer)}`, { body: { label } }),
    relabelCredential: (printer: string, handle: string, label: string) =>
      r('PUT', `/api/credentials/${segment(printer)}/${segment(handle)}`, { body: { label } }),
    deleteCredential: (printer: string, handle: string) =>
      r('DELETE', `/api/credentials/${segment(printer)}/${segment(handle)}`),
    clearHistory: () => r('DELETE', '/api/history'),
    refreshEnv: () => r('POST', '/api/env/refresh'),
    refreshPrinters: () => r('POST', '/api/printers/refresh'),
    printerStates: () => r<PrinterState[]>('GET', '/api/printers/state'),
    printTestPage: (printer: string) => r<{ id: string }>('POST', `/api/printers/${segment(printer)}/test-page`),
    cancelJob: (id: string) => r('POST', `/api/history/${segment(id)}/cancel`),
    reveal: (request: RevealRequest) =>
      r<{ value: string | null }>('POST', '/api/reveal', { body: request }),
  }
}

export type AgentApi = ReturnType<typeof createAgentApi>
