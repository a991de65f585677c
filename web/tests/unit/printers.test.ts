import { afterEach, describe, expect, it, vi } from 'vitest'
import { defaultCredentialLabel, printerRows, searchRows } from '../../src/lib/printer_rows'
import { debounce } from '../../src/lib/debounce'
import { Generations } from '../../src/lib/latest'
import type { Printer } from '../../src/lib/types'

const credential = (handle: string) => ({ createdAt: 1, handle, id: `id-${handle}`, label: handle })

describe('default printer-ID label', () => {
  it('numbers after the IDs of all printers', () => {
    const printers: Printer[] = [
      { name: 'A', credentials: [credential('1')] },
      { name: 'B', credentials: [] },
      { name: 'C', credentials: [credential('2')] },
    ]
    expect(defaultCredentialLabel('Platform ', printers)).toBe('Platform 3')
    expect(defaultCredentialLabel('平台 ', printers)).toBe('平台 3')
  })

  it('starts at 1 when there is no ID or no printer list yet', () => {
    expect(defaultCredentialLabel('Platform ', [])).toBe('Platform 1')
    expect(defaultCredentialLabel('Platform ', [{ name: 'A', credentials: [] }])).toBe('Platform 1')
  })
})

describe('printer rows', () => {
  it('gives one row per printer ID with the printer cells spanning them, and one row for a printer without IDs', () => {
    const rows = printerRows([
      { name: 'A', credentials: [credential('1'), credential('2'), credential('3')] },
      { name: 'B', credentials: [] },
      { name: 'C', credentials: [credential('4')] },
    ])
    expect(rows.map((row) => [row.printer, row.credential?.handle ?? null, row.span])).toEqual([
      ['A', '1', 3],
      ['A', '2', 0],
      ['A', '3', 0],
      ['B', null, 1],
      ['C', '4', 1],
    ])
  })

  it('puts every search result on its own row', () => {
    const rows = searchRows([
      { printer: 'A', id: 'x', handle: '1', label: 'one', createdAt: 5 },
      { printer: 'A', id: 'y', handle: '2', label: 'two', createdAt: 6 },
    ])
    expect(rows.map((row) => row.span)).toEqual([1, 1])
    expect(rows[1].credential).toEqual({ createdAt: 6, handle: '2', id: 'y', label: 'two' })
  })
})

describe('search debounce and newest answer', () => {
  afterEach(() => vi.useRealTimers())

  it('runs once, 250 ms after the last key, with the last text', () => {
    vi.useFakeTimers()
    const run = vi.fn()
    const search = debounce(run, 250)
    search('a')
    vi.advanceTimersByTime(200)
    search('ab')
    vi.advanceTimersByTime(249)
    expect(run).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(run).toHaveBeenCalledExactlyOnceWith('ab')
  })

  it('runs nothing after cancel', () => {
    vi.useFakeTimers()
    const run = vi.fn()
    const search = debounce(run, 250)
    search('a')
    search.cancel()
    vi.advanceTimersByTime(1000)
    expect(run).not.toHaveBeenCalled()
  })

  it('keeps only the newest generation current', () => {
    const generations = new Generations()
    const first = generations.next()
    const second = generations.next()
    expect(generations.isCurrent(first)).toBe(false)
    expect(generations.isCurrent(second)).toBe(true)
    generations.invalidate()
    expect(generations.isCurrent(second)).toBe(false)
  })
})
