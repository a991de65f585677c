import { describe, expect, it, vi } from 'vitest'
import { Channels, connectEvents, eventsUrl, type EventSourceLike } from '../../src/lib/channels'

describe('last-value cache', () => {
  it('calls a late subscriber at once with the last value, and later ones with each new value', () => {
    const channels = new Channels()
    channels.receive('summary', '{"printQueued":1}')
    channels.receive('summary', '{"printQueued":2}')
    const seen: unknown[] = []
    channels.subscribe('summary', (value) => seen.push(value))
    channels.receive('summary', '{"printQueued":3}')
    expect(seen).toEqual([{ printQueued: 2 }, { printQueued: 3 }])
  })

  it('does not call a subscriber of a channel that has no value yet', () => {
    const listener = vi.fn()
    new Channels().subscribe('printers', listener)
    expect(listener).not.toHaveBeenCalled()
  })

  it('keeps connection values as raw text', () => {
    const channels = new Channels()
    channels.receive('connection', '1')
    expect(channels.lastValue('connection')).toBe('1')
  })

  it('ignores an event whose data is not JSON and keeps the previous value', () => {
    const channels = new Channels()
    const listener = vi.fn()
    channels.receive('host', '{"receiving":true}')
    channels.subscribe('host', listener)
    channels.receive('host', '{"receiving":')
    expect(listener).toHaveBeenCalledTimes(1)
    expect(channels.lastValue('host')).toEqual({ receiving: true })
  })

  it('stops calling a listener after it unsubscribes', () => {
    const channels = new Channels()
    const listener = vi.fn()
    const unsubscribe = channels.subscribe('env', listener)
    unsubscribe()
    channels.receive('env', '{"webview2":true}')
    expect(listener).not.toHaveBeenCalled()
  })
})

describe('live flag', () => {
  it('starts true and notifies only on change', () => {
    const channels = new Channels()
    const seen: unknown[] = []
    channels.subscribe('status', (value) => seen.push(value))
    channels.setLive(true)
    channels.setLive(false)
    channels.setLive(false)
    channels.setLive(true)
    expect(seen).toEqual([true, false, true])
  })
})

class FakeEventSource implements EventSourceLike {
  onopen: ((event: Event) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  closed = false
  private readonly handlers = new Map<string, Array<(event: MessageEvent) => void>>()
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), listener])
  }
  emit(type: string, data: string) {
    for (const handler of this.handlers.get(type) ?? []) handler(new MessageEvent(type, { data }))
  }
  close() {
    this.closed = true
  }
}

describe('event client', () => {
  function connect(token: string) {
    const channels = new Channels()
    let source!: FakeEventSource
    const closeWindow = vi.fn()
    connectEvents(token, channels, (url) => (source = new FakeEventSource(url)), closeWindow)
    return { channels, source, closeWindow }
  }

  it('puts the token in the t= query, and no query without a token', () => {
    expect(connect('0123456789abcdef').source.url).toBe('/api/events?t=0123456789abcdef')
    expect(eventsUrl('')).toBe('/api/events')
  })

  it('feeds the named events into their channels', () => {
    const { channels, source } = connect('t')
    source.emit('connection', '2')
    source.emit('printers', '[{"name":"A","credentials":[]}]')
    expect(channels.lastValue('connection')).toBe('2')
    expect(channels.lastValue('printers')).toEqual([{ name: 'A', credentials: [] }])
  })

  it('feeds printer-state and job-outcome events to their listeners as JSON', () => {
    const { channels, source } = connect('t')
    const states: unknown[] = []
    const outcomes: unknown[] = []
    channels.subscribe('printer-state', (value) => states.push(value))
    channels.subscribe('job-outcome', (value) => outcomes.push(value))
    source.emit('printer-state', '{"name":"A","state":"stopped"}')
    source.emit('printer-state', '{"name":"B","state":"idle"}')
    source.emit('job-outcome', '{"id":"r1","outcome":"printed","outcomeReasons":[]}')
    source.emit('job-outcome', 'not json')
    expect(states).toEqual([{ name: 'A', state: 'stopped' }, { name: 'B', state: 'idle' }])
    expect(outcomes).toEqual([{ id: 'r1', outcome: 'printed', outcomeReasons: [] }])
  })

  it('turns the live flag off on a stream error and on again when it reopens', () => {
    const { channels, source } = connect('t')
    source.onerror?.(new Event('error'))
    expect(channels.live).toBe(false)
    source.onopen?.(new Event('open'))
    expect(channels.live).toBe(true)
  })

  it('closes the stream and the window on shutdown', () => {
    const { channels, source, closeWindow } = connect('t')
    source.emit('shutdown', '1')
    expect(source.closed).toBe(true)
    expect(channels.live).toBe(false)
    expect(closeWindow).toHaveBeenCalledOnce()
  })
})
