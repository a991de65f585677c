import { afterEach, describe, expect, it, vi } from 'vitest'
import { buildHistoryQuery, counterFilters, filterGroups, historyFilters, totalJobs, type HistoryFilter } from '../../src/lib/history_query'
import { HistoryLoader, shouldLoadMore } from '../../src/lib/history_loader'
import { throttle } from '../../src/lib/debounce'
import type { Query } from '../../src/lib/api'
import type { HistoryItem, HistoryPage } from '../../src/lib/types'

describe('history query building', () => {
  const cases: Array<{ search: string; filter: HistoryFilter; offset: number; expected: Query }> = [
    { search: '', filter: 'all', offset: 0, expected: { limit: 20, offset: 0 } },
    { search: '', filter: 'print:failed', offset: 40, expected: { limit: 20, offset: 40, print_result: 'failed' } },
    { search: '', filter: 'callback:none', offset: 0, expected: { limit: 20, offset: 0, callback_result: 'none' } },
    { search: '   ', filter: 'callback:success', offset: 0, expected: { limit: 20, offset: 0, callback_result: 'success' } },
    // A search text wins over the filter: only q is sent.
    { search: '  invoice ', filter: 'print:queued', offset: 20, expected: { limit: 20, offset: 20, q: 'invoice' } },
    { search: '', filter: 'outcome:aborted', offset: 0, expected: { limit: 20, offset: 0, outcome: 'aborted' } },
    { search: '', filter: 'outcome:pending', offset: 20, expected: { limit: 20, offset: 20, outcome: 'pending' } },
    { search: 'paper', filter: 'outcome:printed', offset: 0, expected: { limit: 20, offset: 0, q: 'paper' } },
  ]
  for (const c of cases) {
    it(`search ${JSON.stringify(c.search)} with ${c.filter} at ${c.offset}`, () => {
      expect(buildHistoryQuery(c.search, c.filter, c.offset)).toEqual(c.expected)
    })
  }

  it('offers every filter once: the print and callback ones first, then the outcomes under their label', () => {
    expect(filterGroups.flatMap((g) => g.options)).toEqual([...historyFilters])
    expect(filterGroups[0].labelKey).toBeUndefined()
    expect(filterGroups[1]).toEqual({
      labelKey: 'task.labels.outcome',
      options: ['outcome:pending', 'outcome:printed', 'outcome:aborted', 'outcome:canceled', 'outcome:expired'],
    })
  })

  it('opens total unfiltered and waiting callback as callback_result=none', () => {
    expect(counterFilters.total).toBe('all')
    expect(counterFilters.callbackPending).toBe('callback:none')
    expect(counterFilters.printSuccess).toBe('print:success')
  })

  it('totals the four print counters only', () => {
    expect(
      totalJobs({ printQueued: 1, printPrinting: 2, printSuccess: 3, printFailed: 4, callbackPending: 50, callbackSuccess: 60, callbackFailed: 70 }),
    ).toBe(10)
  })
})

function item(id: string): HistoryItem {
  return { id, platform: null, ip: null, printResult: 'success', errorCode: null, printError: null, callbackResult: null, callbackError: null, createdAt: 0 }
}

/** A fetch whose answers the test releases one by one, in any order. */
function controlledFetch() {
  const pending: Array<{ query: Query; resolve: (page: HistoryPage) => void; reject: (error: Error) => void }> = []
  const fetchPage = (query: Query) =>
    new Promise<HistoryPage>((resolve, reject) => pending.push({ query, resolve, reject }))
  return { pending, fetchPage }
}

describe('history loader generations', () => {
  it('continues from the number of loaded rows and appends', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const first = loader.reload('', 'all')
    pending[0].resolve({ items: [item('a'), item('b')], total: 3 })
    await first
    const more = loader.loadMore()
    expect(pending[1].query).toEqual({ limit: 20, offset: 2 })
    pending[1].resolve({ items: [item('c')], total: 3 })
    await more
    expect(loader.state.rows.map((row) => row.id)).toEqual(['a', 'b', 'c'])
    expect(loader.hasMore).toBe(false)
  })

  it('drops a continuation that answers after a newer reload', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const first = loader.reload('', 'all')
    pending[0].resolve({ items: [item('old1')], total: 5 })
    await first
    const stale = loader.loadMore()
    const fresh = loader.reload('paper', 'all')
    pending[2].resolve({ items: [item('new1')], total: 1 })
    await fresh
    pending[1].resolve({ items: [item('old2')], total: 5 })
    expect(await stale).toBe(false)
    expect(loader.state.rows.map((row) => row.id)).toEqual(['new1'])
    expect(loader.state.total).toBe(1)
    expect(loader.state.loading).toBe(false)
  })

  it('drops an older reload that answers after a newer one', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const older = loader.reload('a', 'all')
    const newer = loader.reload('ab', 'all')
    pending[1].resolve({ items: [item('ab')], total: 1 })
    await newer
    pending[0].resolve({ items: [item('a1'), item('a2')], total: 2 })
    await older
    expect(loader.state.rows.map((row) => row.id)).toEqual(['ab'])
  })

  it('reports a failure of the current load only, and keeps the rows', async () => {
    const { pending, fetchPage } = controlledFetch()
    const errors: unknown[] = []
    const loader = new HistoryLoader(fetchPage, (error) => errors.push(error))
    const first = loader.reload('', 'all')
    pending[0].resolve({ items: [item('a')], total: 2 })
    await first
    const stale = loader.loadMore()
    const current = loader.reload('', 'print:failed')
    pending[1].reject(new Error('stale failure'))
    await stale
    expect(errors).toEqual([])
    pending[2].reject(new Error('unauthorized'))
    await current
    expect(errors).toHaveLength(1)
    expect(loader.state.rows.map((row) => row.id)).toEqual(['a'])
    expect(loader.state.loading).toBe(false)
  })

  it('does not start a continuation while one is loading or when all rows are in', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const first = loader.reload('', 'all')
    expect(await loader.loadMore()).toBe(false)
    pending[0].resolve({ items: [item('a')], total: 1 })
    await first
    expect(await loader.loadMore()).toBe(false)
    expect(pending).toHaveLength(1)
  })
})

describe('live refresh of the loaded pages', () => {
  const ids = (from: number, count: number) => Array.from({ length: count }, (_, i) => item(`r${from + i}`))

  it('reads every loaded page again with the same query and replaces the rows', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const first = loader.reload('', 'print:failed')
    pending[0].resolve({ items: ids(0, 20), total: 30 })
    await first
    const more = loader.loadMore()
    pending[1].resolve({ items: ids(20, 10), total: 30 })
    await more

    // One new record arrived at the top: r19 moves to the second page and is kept once.
    const refresh = loader.refresh()
    await Promise.resolve()
    expect(pending[2].query).toEqual({ limit: 20, offset: 0, print_result: 'failed' })
    pending[2].resolve({ items: [item('new'), ...ids(0, 19)], total: 31 })
    await vi.waitFor(() => expect(pending).toHaveLength(4))
    expect(pending[3].query).toEqual({ limit: 20, offset: 20, print_result: 'failed' })
    pending[3].resolve({ items: ids(19, 11), total: 31 })
    expect(await refresh).toBe(true)
    expect(loader.state.rows.map((row) => row.id)).toEqual(['new', ...ids(0, 30).map((row) => row.id)])
    expect(loader.state.total).toBe(31)
    expect(loader.state.loading).toBe(false)
  })

  it('keeps a search and asks one page when fewer than a page are loaded', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const first = loader.reload('  invoice ', 'print:failed')
    pending[0].resolve({ items: [], total: 0 })
    await first
    const refresh = loader.refresh()
    pending[1].resolve({ items: [item('a')], total: 1 })
    expect(await refresh).toBe(true)
    expect(pending[1].query).toEqual({ limit: 20, offset: 0, q: 'invoice' })
    expect(pending).toHaveLength(2)
    expect(loader.state.rows.map((row) => row.id)).toEqual(['a'])
  })

  it('is dropped when the user reloads while it runs', async () => {
    const { pending, fetchPage } = controlledFetch()
    const loader = new HistoryLoader(fetchPage, () => {})
    const first = loader.reload('', 'all')
    pending[0].resolve({ items: [item('a')], total: 1 })
    await first
    const refresh = loader.refresh()
    const reload = loader.reload('paper', 'all')
    pending[2].resolve({ items: [item('p')], total: 1 })
    await reload
    pending[1].resolve({ items: [item('b'), item('a')], total: 2 })
    expect(await refresh).toBe(false)
    expect(loader.state.rows.map((row) => row.id)).toEqual(['p'])
  })
})

describe('throttle', () => {
  afterEach(() => vi.useRealTimers())

  it('runs at once, then at most once a second however often it is called', () => {
    vi.useFakeTimers()
    const run = vi.fn()
    const throttled = throttle(run, 1000)
    throttled()
    expect(run).toHaveBeenCalledTimes(1)
    for (let i = 0; i < 5; i++) throttled()
    vi.advanceTimersByTime(999)
    expect(run).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(1)
    expect(run).toHaveBeenCalledTimes(2)
    vi.advanceTimersByTime(5000)
    expect(run).toHaveBeenCalledTimes(2)
    throttled()
    expect(run).toHaveBeenCalledTimes(3)
    throttled()
    throttled.cancel()
    vi.advanceTimersByTime(5000)
    expect(run).toHaveBeenCalledTimes(3)
  })
})

describe('endless scrolling', () => {
  const base = { scrollTop: 0, scrollHeight: 2000, clientHeight: 500, loaded: 20, total: 50, loading: false }
  const cases = [
    { name: 'far from the bottom', view: { ...base, scrollTop: 100 }, expected: false },
    { name: 'exactly 60 px from the bottom', view: { ...base, scrollTop: 1440 }, expected: true },
    { name: '61 px from the bottom', view: { ...base, scrollTop: 1439 }, expected: false },
    { name: 'rows do not fill the area', view: { ...base, scrollHeight: 300 }, expected: true },
    { name: 'everything loaded', view: { ...base, scrollTop: 1500, loaded: 50 }, expected: false },
    { name: 'already loading', view: { ...base, scrollTop: 1500, loading: true }, expected: false },
  ]
  for (const c of cases) {
    it(c.name, () => expect(shouldLoadMore(c.view)).toBe(c.expected))
  }
})
