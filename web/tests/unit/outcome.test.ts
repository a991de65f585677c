import { describe, expect, it } from 'vitest'
import {
  applyJobOutcome,
  markerBackground,
  markerLevel,
  outcomeTextKey,
  PrinterStates,
  queueStateTextKey,
  reasonWords,
} from '../../src/lib/outcome'
import { createTexts } from '../../src/i18n'
import type { HistoryItem } from '../../src/lib/types'

describe('words of outcomes, queue states and reasons, in both languages', () => {
  const english = createTexts('en')
  const chinese = createTexts('zh-CN')
  const word = (texts: typeof english, key: string | undefined) => (key ? texts.t(key) : undefined)

  const outcomeCases: Array<[string, string, string]> = [
    ['pending', 'At the printer', '打印机处理中'],
    ['printed', 'Printed', '已打印'],
    ['aborted', 'Aborted', '已中止'],
    ['canceled', 'Canceled', '已取消'],
    ['expired', 'No longer followed', '已停止跟踪'],
  ]
  for (const [outcome, en, zh] of outcomeCases) {
    it(`outcome ${outcome}`, () => {
      expect(word(english, outcomeTextKey(outcome))).toBe(en)
      expect(word(chinese, outcomeTextKey(outcome))).toBe(zh)
    })
  }

  it('has no word for an outcome it does not know, or for none', () => {
    for (const value of ['held', 'toString', '', null, undefined]) expect(outcomeTextKey(value)).toBeUndefined()
  })

  it('names the queue states', () => {
    expect(['idle', 'printing', 'stopped'].map((s) => word(english, queueStateTextKey(s)))).toEqual(['Idle', 'Printing', 'Stopped'])
    expect(['idle', 'printing', 'stopped'].map((s) => word(chinese, queueStateTextKey(s)))).toEqual(['空闲', '正在打印', '已停止'])
    expect(queueStateTextKey('processing')).toBeUndefined()
  })

  const reasonCases: Array<{ reasons: unknown[]; en: string[]; zh: string[] }> = [
    { reasons: ['offline', 'media-empty', 'media-jam'], en: ['Offline', 'Out of paper', 'Paper jam'], zh: ['离线', '缺纸', '卡纸'] },
    { reasons: ['toner-low', 'toner-empty', 'door-open', 'paused'], en: ['Toner low', 'Out of toner', 'Door open', 'Paused'], zh: ['碳粉不足', '碳粉耗尽', '机盖打开', '已暂停'] },
    // Job reasons come with the severity suffix CUPS gives printer reasons.
    { reasons: ['offline-report', 'media-empty-error', 'toner-low-warning'], en: ['Offline', 'Out of paper', 'Toner low'], zh: ['离线', '缺纸', '碳粉不足'] },
    // A reason without a word shows as its keyword, without the suffix.
    { reasons: ['marker-waste-full-warning'], en: ['marker-waste-full'], zh: ['marker-waste-full'] },
    // The reasons an aborted or a device-canceled job carries.
    { reasons: ['aborted-by-system', 'job-canceled-at-device'], en: ['Ended by the printer', 'Canceled at the printer'], zh: ['打印机终止了任务', '已在打印机上取消'] },
    // Reasons that only restate the outcome, "none", repeats and non-text values are left out.
    { reasons: ['job-completed-successfully', 'none', 'media-jam', 'media-jam-error', 42, null, ''], en: ['Paper jam'], zh: ['卡纸'] },
    { reasons: ['job-canceled-by-user'], en: [], zh: [] },
    { reasons: ['printer-stopped', 'job-held'], en: ['Printer stopped', 'Held'], zh: ['打印机已停止', '已挂起'] },
  ]
  for (const c of reasonCases) {
    it(`reasons ${c.reasons.join(' ')}`, () => {
      const words = reasonWords(c.reasons)
      expect(words.map((r) => (r.textKey ? english.t(r.textKey) : r.fallback))).toEqual(c.en)
      expect(words.map((r) => (r.textKey ? chinese.t(r.textKey) : r.fallback))).toEqual(c.zh)
    })
  }

  it('takes absent reasons as none', () => {
    expect(reasonWords(undefined)).toEqual([])
    expect(reasonWords(null)).toEqual([])
  })
})

describe('supply levels', () => {
  const cases: Array<[number, ReturnType<typeof markerLevel>]> = [
    [0, { percent: 0 }],
    [80, { percent: 80 }],
    [100, { percent: 100 }],
    [140, { percent: 100 }], // some printers overshoot; the bar stays in its box
    [-1, { textKey: 'printers.supplies.unavailable' }],
    [-2, { textKey: 'printers.supplies.unknown' }],
    [-3, { textKey: 'printers.supplies.someLeft' }],
    [-7, { textKey: 'printers.supplies.unknown' }],
    [Number.NaN, { textKey: 'printers.supplies.unknown' }],
  ]
  for (const [level, expected] of cases) {
    it(`level ${level}`, () => expect(markerLevel({ level })).toEqual(expected))
  }

  it('shows the unknown levels in words in both languages', () => {
    expect(['unavailable', 'unknown', 'someLeft'].map((k) => createTexts('en').t(`printers.supplies.${k}`))).toEqual([
      'Level unavailable',
      'Level unknown',
      'Some left',
    ])
  })

  const colorCases: Array<[string | null, string]> = [
    ['#000000', '#000000'],
    ['#00ffff', '#00FFFF'],
    ['#00FFFF#FF00FF', 'linear-gradient(90deg, #00FFFF 0.00% 50.00%, #FF00FF 50.00% 100.00%)'],
    ['none', 'var(--el-color-info)'],
    [null, 'var(--el-color-info)'],
    // Nothing from the printer but a colour reaches the style.
    ['red; background: url(http://x/)', 'var(--el-color-info)'],
    ['#12345', 'var(--el-color-info)'],
  ]
  for (const [color, expected] of colorCases) {
    it(`colour ${color}`, () => expect(markerBackground(color)).toBe(expected))
  }
})

function row(id: string, extra: Partial<HistoryItem> = {}): HistoryItem {
  return { id, platform: null, ip: null, printResult: 'success', errorCode: null, printError: null, callbackResult: null, callbackError: null, createdAt: 0, ...extra }
}

describe('job-outcome events', () => {
  it('update the named row with the whole outcome and leave the others', () => {
    const rows = [row('a', { outcome: 'pending', outcomeReasons: ['printer-stopped'], cupsJobId: 7 }), row('b')]
    expect(applyJobOutcome(rows, { id: 'a', outcome: 'printed', outcomeReasons: ['job-completed-successfully'], outcomeAt: 5, pagesPrinted: 2 })).toBe(true)
    expect(rows[0]).toMatchObject({ outcome: 'printed', outcomeReasons: ['job-completed-successfully'], outcomeAt: 5, pagesPrinted: 2, cupsJobId: 7 })
    expect(rows[1].outcome).toBeUndefined()
  })

  it('drop members the new outcome no longer has', () => {
    const rows = [row('a', { outcome: 'printed', outcomeReasons: ['x'], outcomeAt: 5, pagesPrinted: 1 })]
    applyJobOutcome(rows, { id: 'a', outcome: 'pending' })
    expect(rows[0].outcome).toBe('pending')
    expect(rows[0].outcomeReasons).toEqual([])
    expect('outcomeAt' in rows[0]).toBe(false)
    expect('pagesPrinted' in rows[0]).toBe(false)
  })

  it('ignore events for rows not loaded and events without an id or outcome', () => {
    const rows = [row('a')]
    for (const event of [{ id: 'z', outcome: 'printed' }, { outcome: 'printed' }, { id: 'a' }, { id: 'a', outcome: 3 }, null, 'a', []]) {
      expect(applyJobOutcome(rows, event)).toBe(false)
    }
    expect(rows[0]).toEqual(row('a'))
  })
})

describe('printer states', () => {
  it('start from the full list and follow single printer-state events by name', () => {
    const states = new PrinterStates()
    states.replaceAll([
      { name: 'A', state: 'idle', reasons: [], acceptingJobs: true, markers: [] },
      { name: 'B', state: 'printing', reasons: [], acceptingJobs: true, markers: [] },
    ])
    states.update({ name: 'A', state: 'stopped', reasons: ['paused'], acceptingJobs: true, markers: [] })
    expect(states.get('A')?.state).toBe('stopped')
    expect(states.get('A')?.reasons).toEqual(['paused'])
    expect(states.get('B')?.state).toBe('printing')
    // A new full list forgets queues that are gone.
    states.replaceAll([{ name: 'B', state: 'idle', reasons: [], acceptingJobs: true, markers: [] }])
    expect(states.all().map((s) => s.name)).toEqual(['B'])
  })

  it('skip malformed entries and give missing lists as empty', () => {
    const states = new PrinterStates()
    states.replaceAll([null, 'A', { state: 'idle' }, { name: '', state: 'idle' }, { name: 'C', state: 'idle' }])
    expect(states.all()).toEqual([{ name: 'C', state: 'idle', reasons: [], markers: [] }])
    states.replaceAll({ name: 'D' })
    expect(states.all().map((s) => s.name)).toEqual(['C'])
  })
})
