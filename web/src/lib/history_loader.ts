import { buildHistoryQuery, HISTORY_PAGE_SIZE, type HistoryFilter } from './history_query'
import { Generations } from './latest'
import type { Query } from './api'
import type { HistoryItem, HistoryPage } from './types'

export interface HistoryState {
  rows: HistoryItem[]
  total: number
  loading: boolean
}

/**
 * Paging of the history list. A reload starts from offset 0 and replaces the rows; a
 * continuation asks from the number of rows already loaded and appends. Every load carries
 * a generation, and an answer from an older generation (a continuation still in flight when
 * the search changed) is dropped so that rows of two different queries never mix.
 */
export class HistoryLoader {
  readonly state: HistoryState
  private readonly generations = new Generations()
  private search = ''
  private filter: HistoryFilter = 'all'

  constructor(
    private readonly fetchPage: (query: Query) => Promise<HistoryPage | undefined>,
    private readonly onError: (error: unknown) => void,
    state?: HistoryState,
  ) {
    this.state = state ?? { rows: [], total: 0, loading: false }
  }

  reload(search: string, filter: HistoryFilter): Promise<boolean> {
    this.search = search
    this.filter = filter
    return this.load(true)
  }

  get hasMore(): boolean {
    return this.state.rows.length < this.state.total
  }

  loadMore(): Promise<boolean> {
    if (this.state.loading || !this.hasMore) return Promise.resolve(false)
    return this.load(false)
  }

  /**
   * Reads again, with the same query, every page loaded so far, and replaces the rows with the
   * answer: new records appear and changed ones show their new state, while the number of rows
   * in view stays about what it was. A record that moved from one page to the next between two
   * reads is kept once.
   */
  async refresh(): Promise<boolean> {
    const generation = this.generations.next()
    const pages = Math.max(1, Math.ceil(this.state.rows.length / HISTORY_PAGE_SIZE))
    this.state.loading = true
    try {
      const items: HistoryItem[] = []
      const seen = new Set<string>()
      let total = 0
      for (let page = 0; page < pages; page++) {
        const answer = await this.fetchPage(buildHistoryQuery(this.search, this.filter, page * HISTORY_PAGE_SIZE))
        if (!this.generations.isCurrent(generation)) return false
        for (const item of answer?.items ?? []) {
          if (seen.has(item.id)) continue
          seen.add(item.id)
          items.push(item)
        }
        total = answer?.total ?? 0
        if ((answer?.items.length ?? 0) < HISTORY_PAGE_SIZE) break
      }
      this.state.rows = items
      this.state.total = total
      return true
    } catch (error) {
      if (this.generations.isCurrent(generation)) this.onError(error)
      return false
    } finally {
      if (this.generations.isCurrent(generation)) this.state.loading = false
    }
  }

  private async load(replace: boolean): Promise<boolean> {
    const generation = this.generations.next()
    const offset = replace ? 0 : this.state.rows.length
    this.state.loading = true
    try {
      const page = await this.fetchPage(buildHistoryQuery(this.search, this.filter, offset))
      if (!this.generations.isCurrent(generation)) return false
      const items = page?.items ?? []
      this.state.rows = replace ? items : [...this.state.rows, ...items]
      this.state.total = page?.total ?? 0
      return true
    } catch (error) {
      if (this.generations.isCurrent(generation)) this.onError(error)
      return false
    } finally {
      if (this.generations.isCurrent(generation)) this.state.loading = false
    }
  }
}

/** Endless scrolling: fetch the next page near the bottom, or while the rows do not fill the area. */
export function shouldLoadMore(view: {
  scrollTop: number
  scrollHeight: number
  clientHeight: number
  loaded: number
  total: number
  loading: boolean
}): boolean {
  if (view.loading || view.loaded >= view.total) return false
  const remaining = view.scrollHeight - view.scrollTop - view.clientHeight
  return remaining <= 60 || view.scrollHeight <= view.clientHeight
}
