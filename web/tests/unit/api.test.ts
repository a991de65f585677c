import { afterEach, describe, expect, it, vi } from 'vitest'
import { buildUrl, createAgentApi, createApiClient, statusOf, timeLimitMs, type FetchLike } from '../../src/lib/api'

interface Call {
  url: string
  init: RequestInit
}

function fakeFetch(response: () => Response) {
  const calls: Call[] = []
  const impl: FetchLike = async (url, init) => {
    calls.push({ url, init })
    return response()
  }
  return { calls, impl }
}

describe('API client statuses', () => {
  const cases: Array<{ name: string; status: number; statusText?: string; body: string; expect: unknown; error?: string }> = [
    { name: '401 fails as unauthorized whatever the body', status: 401, body: 'nope', expect: undefined, error: 'unauthorized' },
    { name: '204 succeeds with no value', status: 204, body: '', expect: undefined },
    { name: '200 with JSON gives the parsed value', status: 200, body: '{"items":[],"total":3}', expect: { items: [], total: 3 } },
    { name: '200 with an empty body gives no value', status: 200, body: '', expect: undefined },
    { name: '400 with a text fails with that text', status: 400, body: 'Failed to deserialize query string: limit', expect: undefined, error: 'Failed to deserialize query string: limit' },
    { name: '500 with an empty body fails with the status text', status: 500, statusText: 'Internal Server Error', body: '', expect: undefined, error: 'Internal Server Error' },
    { name: '403 with an empty body fails with the status text', status: 403, statusText: 'Forbidden', body: '', expect: undefined, error: 'Forbidden' },
    { name: '404 is a failure, not an empty success', status: 404, statusText: 'Not Found', body: '', expect: undefined, error: 'Not Found' },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const { impl } = fakeFetch(() => new Response(c.status === 204 ? null : c.body, { status: c.status, statusText: c.statusText }))
      const result = createApiClient('abc', impl).request('GET', '/api/x')
      if (c.error) await expect(result).rejects.toThrow(c.error)
      else await expect(result).resolves.toEqual(c.expect)
    })
  }
})

describe('API client request shape', () => {
  it('sends the token header and a JSON content type only with a body', async () => {
    const { calls, impl } = fakeFetch(() => new Response(null, { status: 204 }))
    const client = createApiClient('0123456789abcdef', impl)
    await client.request('POST', '/api/host/receiving', { body: { receiving: false } })
    await client.request('POST', '/api/host/refresh')
    expect(calls[0].init.headers).toEqual({ 'Content-Type': 'application/json', 'x-auth-token': '0123456789abcdef' })
    expect(calls[0].init.body).toBe('{"receiving":false}')
    expect(calls[1].init.headers).toEqual({ 'x-auth-token': '0123456789abcdef' })
    expect(calls[1].init.body).toBeUndefined()
  })

  it('leaves the token header out when the page has no token', async () => {
    const { calls, impl } = fakeFetch(() => new Response(null, { status: 401 }))
    await expect(createApiClient('', impl).request('GET', '/api/history')).rejects.toThrow('unauthorized')
    expect(calls[0].init.headers).toEqual({})
  })

  it('percent-encodes path parameters as URI components', async () => {
    const { calls, impl } = fakeFetch(() => new Response(null, { status: 204 }))
    const api = createAgentApi(createApiClient('t', impl))
    await api.relabelCredential('HP LaserJet/2 #1?', 'ab12', 'x')
    await api.capabilities('Büro 50%')
    expect(calls[0].url).toBe('/api/credentials/HP%20LaserJet%2F2%20%231%3F/ab12')
    expect(calls[0].init.method).toBe('PUT')
    expect(calls[1].url).toBe('/api/printers/B%C3%BCro%2050%25/capabilities')
  })

  it('posts a test page and a job cancel to their encoded paths, without a body', async () => {
    const { calls, impl } = fakeFetch(() => new Response('{"id":"r1"}', { status: 202 }))
    const api = createAgentApi(createApiClient('t', impl))
    expect(await api.printTestPage('Front Desk/2')).toEqual({ id: 'r1' })
    await api.cancelJob('a b')
    await api.printerStates()
    expect(calls.map((c) => `${c.init.method} ${c.url} ${c.init.body}`)).toEqual([
      'POST /api/printers/Front%20Desk%2F2/test-page undefined',
      'POST /api/history/a%20b/cancel undefined',
      'GET /api/printers/state undefined',
    ])
  })

  it('keeps the status of a failure next to its text, so a view can tell 409 from other failures', async () => {
    for (const [status, body, text] of [[409, 'not at the printer', 'not at the printer'], [401, '', 'unauthorized'], [404, '', 'Not Found']] as const) {
      const { impl } = fakeFetch(() => new Response(body, { status, statusText: status === 404 ? 'Not Found' : '' }))
      const error = await createApiClient('t', impl).request('POST', '/api/history/x/cancel').catch((e: unknown) => e)
      expect(error).toBeInstanceOf(Error)
      expect((error as Error).message).toBe(text)
      expect(statusOf(error)).toBe(status)
    }
    expect(statusOf(new Error('aborted'))).toBeUndefined()
  })

  it('sends only the query parameters that are set', () => {
    expect(buildUrl('/api/history', { q: undefined, limit: 20, offset: 0, print_result: 'failed' })).toBe(
      '/api/history?limit=20&offset=0&print_result=failed',
    )
    expect(buildUrl('/api/credentials/search', { q: 'a&b=c' })).toBe('/api/credentials/search?q=a%26b%3Dc')
    expect(buildUrl('/api/history', {})).toBe('/api/history')
  })
})

describe('API client time limits', () => {
  afterEach(() => vi.useRealTimers())

  it('gives host refresh 15 s, key reset 30 s and everything else 10 s', () => {
    expect(timeLimitMs('POST', '/api/host/refresh')).toBe(15_000)
    expect(timeLimitMs('POST', '/api/host/rotate-key')).toBe(30_000)
    expect(timeLimitMs('GET', '/api/history')).toBe(10_000)
    expect(timeLimitMs('POST', '/api/env/refresh')).toBe(10_000)
  })

  const limits = [
    { path: '/api/history', method: 'GET', limit: 10_000 },
    { path: '/api/host/refresh', method: 'POST', limit: 15_000 },
    { path: '/api/host/rotate-key', method: 'POST', limit: 30_000 },
  ]
  for (const { path, method, limit } of limits) {
    it(`aborts ${method} ${path} at ${limit} ms and not before`, async () => {
      vi.useFakeTimers()
      let signal: AbortSignal | undefined
      const hanging: FetchLike = (_url, init) =>
        new Promise((_resolve, reject) => {
          signal = init.signal ?? undefined
          signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
        })
      const result = createApiClient('t', hanging).request(method, path)
      const settled = result.catch((error: Error) => error)
      await vi.advanceTimersByTimeAsync(limit - 1)
      expect(signal?.aborted).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      expect(signal?.aborted).toBe(true)
      expect(((await settled) as Error).name).toBe('AbortError')
    })
  }
})
