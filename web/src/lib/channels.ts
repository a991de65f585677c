// The page's live state: one channel per kind of event, each remembering its last value so
// that a view opened later (printers, dialogs) starts from the current state at once.

export type ChannelName =
  | 'host'
  | 'summary'
  | 'env'
  | 'printers'
  | 'connection'
  | 'printer-state'
  | 'job-outcome'
  | 'status'
export type Listener = (value: unknown) => void

// printer-state (one printer whose state changed) and job-outcome (one record whose outcome
// changed) are changes rather than states: their last value is only the latest change.
export const streamChannels = ['host', 'summary', 'env', 'printers', 'connection', 'printer-state', 'job-outcome'] as const

export class Channels {
  private readonly last = new Map<ChannelName, unknown>()
  private readonly listeners = new Map<ChannelName, Set<Listener>>()

  constructor() {
    // The page counts as live from load until the stream says otherwise.
    this.last.set('status', true)
  }

  subscribe(channel: ChannelName, listener: Listener): () => void {
    let set = this.listeners.get(channel)
    if (!set) {
      set = new Set()
      this.listeners.set(channel, set)
    }
    set.add(listener)
    if (this.last.has(channel)) listener(this.last.get(channel))
    return () => set.delete(listener)
  }

  publish(channel: ChannelName, value: unknown): void {
    this.last.set(channel, value)
    for (const listener of [...(this.listeners.get(channel) ?? [])]) listener(value)
  }

  lastValue(channel: ChannelName): unknown {
    return this.last.get(channel)
  }

  get live(): boolean {
    return this.last.get('status') === true
  }

  /** The live flag notifies only on change, so a reconnecting stream does not flicker views. */
  setLive(live: boolean): void {
    if (this.live !== live) this.publish('status', live)
  }

  /** Feeds one stream event into its channel: connection stays raw text, the rest is JSON. */
  receive(channel: Exclude<ChannelName, 'status'>, data: string): void {
    if (channel === 'connection') {
      this.publish(channel, data)
      return
    }
    let value: unknown
    try {
      value = JSON.parse(data)
    } catch {
      return
    }
    this.publish(channel, value)
  }
}

export interface EventSourceLike {
  onopen: ((event: Event) => void) | null
  onerror: ((event: Event) => void) | null
  addEventListener(type: string, listener: (event: MessageEvent) => void): void
  close(): void
}

export type EventSourceFactory = (url: string) => EventSourceLike

export function eventsUrl(token: string): string {
  return token ? `/api/events?t=${encodeURIComponent(token)}` : '/api/events'
}

/**
 * Opens the page's one event stream. The browser reconnects by itself after an error; once the
 * session token has rotated those retries are refused and the page stays expired.
 */
export function connectEvents(
  token: string,
  channels: Channels,
  open: EventSourceFactory,
  closeWindow: () => void,
): { close(): void } {
  let source: EventSourceLike | null = open(eventsUrl(token))
  source.onopen = () => channels.setLive(true)
  source.onerror = () => channels.setLive(false)
  for (const name of streamChannels) {
    source.addEventListener(name, (event) => channels.receive(name, String(event.data)))
  }
  const close = () => {
    source?.close()
    source = null
  }
  source.addEventListener('shutdown', () => {
    close()
    channels.setLive(false)
    closeWindow()
  })
  return { close }
}
