// Development aid only: a stand-in for the agent's management API and event stream, used to
// look at the page (screenshots) before the real agent serves it. It is not the end-to-end
// suite, which runs against the real agent.
//
//   node tests/dev-mock/server.mjs [port]      serves web/dist and the API on 127.0.0.1
import { createServer } from 'node:http'
import { readFileSync, existsSync } from 'node:fs'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

export const TOKEN = '0123456789abcdef'
const dist = fileURLToPath(new URL('../../dist/', import.meta.url))
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }

const mask = (text) => (text.length > 16 ? `${text.slice(0, 8)}...${text.slice(-8)}` : '••••')
const hex = (n, seed) => Array.from({ length: n }, (_, i) => ((i * 7 + seed * 13) % 16).toString(16)).join('')
// hex() repeats every 16 seeds; a record id must be unique for the routes that look one up.
const recordId = (n) => hex(24, n) + n.toString(16).padStart(8, '0')

export function createMock() {
  const hostId = hex(64, 1)
  const publicKey = 'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwJ' + hex(40, 3) + 'IDAQAB'
  const state = {
    receiving: true,
    connection: '1',
    env: { webview2: true, office: { word: false, excel: false, powerpoint: true } },
    printers: [
      { name: 'HP LaserJet Pro M404dn', creds: [] },
      { name: 'Brother HL-L2350DW', creds: [] },
      { name: 'Canon PIXMA G3020 (Office, 2nd floor)', creds: [] },
      { name: 'PDF', creds: [] },
    ],
    history: [],
  }
  const now = Date.UTC(2026, 11, 15, 9, 30)
  let handle = 0
  const addCred = (printer, label, createdAt) =>
    printer.creds.push({ handle: hex(16, ++handle), id: hex(64, handle + 20), label, createdAt })
  addCred(state.printers[0], 'Platform 1', now - 86400000 * 40)
  addCred(state.printers[0], 'ERP warehouse', now - 86400000 * 12)
  addCred(state.printers[0], 'Shop front', now - 86400000 * 2)
  addCred(state.printers[1], 'Platform 4', now - 3600000)

  // What CUPS says of each queue, and of the jobs that reached it.
  state.printerStates = [
    { name: state.printers[0].name, state: 'printing', reasons: ['toner-low'], acceptingJobs: true,
      markers: [{ name: 'Black Toner', type: 'toner', color: '#000000', level: 12 }] },
    { name: state.printers[1].name, state: 'stopped', reasons: ['media-empty', 'paused'], acceptingJobs: true,
      markers: [{ name: 'Black Toner', type: 'toner', color: '#000000', level: 64 }, { name: 'Drum', type: 'opc', color: 'none', level: -3 }] },
    { name: state.printers[2].name, state: 'idle', reasons: [], acceptingJobs: true,
      markers: [
        { name: 'Cyan', type: 'ink', color: '#00FFFF', level: 80 }, { name: 'Magenta', type: 'ink', color: '#FF00FF', level: 35 },
        { name: 'Yellow', type: 'ink', color: '#FFFF00', level: 5 }, { name: 'Black', type: 'ink', color: '#000000', level: -2 },
      ] },
    { name: 'PDF', state: 'idle', reasons: ['offline'], acceptingJobs: false, markers: [] },
  ]
  const outcomeOf = [
    { outcome: 'printed', outcomeReasons: ['job-completed-successfully'], pagesPrinted: 2 },
    { outcome: 'aborted', outcomeReasons: ['aborted-by-system', 'media-jam-error'] },
    { outcome: 'pending', outcomeReasons: ['printer-stopped', 'media-empty-error'] },
    { outcome: 'canceled', outcomeReasons: ['job-canceled-by-user'] },
    { outcome: 'expired', outcomeReasons: [] },
  ]
  const platforms = ['erp.example.test', 'shop.example.test', 'crm-integration', 'invoices']
  const results = ['success', 'success', 'failed', 'success', 'printing', 'queued', 'success', 'failed']
  const codes = [null, null, 'office_not_installed:word', null, null, null, null, 'download_failed']
  for (let i = 0; i < 47; i++) {
    const printResult = results[i % results.length]
    const errorCode = codes[i % codes.length]
    const done = printResult === 'success' || printResult === 'failed'
    state.history.push({
      id: recordId(i + 100),
      platform: platforms[i % platforms.length],
      ip: `10.0.${i % 7}.${20 + i}`,
      printResult,
      errorCode,
      printError:
        errorCode === 'download_failed'
          ? 'Download failed: server answered 404 Not Found'
          : errorCode
            ? 'LibreOffice Writer is not installed'
            : null,
      callbackResult: !done ? null : i % 5 === 0 ? null : i % 6 === 1 ? 'failed' : 'success',
      callbackError: i % 6 === 1 && done ? 'Callback failed: connection refused' : null,
      createdAt: now - i * 1800000,
      keyId: i % 2 ? hex(64, i + 3) : null,
      encrypted: i % 2 === 1,
      printerName: state.printers[i % 3].name,
      url: `https://files.example.test/jobs/${i}/document-${i}.pdf`,
      copies: 1 + (i % 3),
      pageSize: 'ISO A4',
      duplex: i % 2 ? 'Long edge' : 'One-sided',
      color: 'Monochrome',
      orientation: 'Portrait',
      resolution: '600 x 600',
      externalId: `ORD-2026-${1000 + i}`,
      callbackUrl: i % 5 === 0 ? null : `https://erp.example.test/print/callback?job=${i}`,
      ...(printResult === 'success' ? { ...outcomeOf[i % outcomeOf.length], cupsJobId: 100 + i } : {}),
      ...(printResult === 'success' && outcomeOf[i % outcomeOf.length].outcome !== 'pending' ? { outcomeAt: now - i * 1800000 + 60000 } : {}),
    })
  }

  const streams = new Set()
  const summary = () => {
    const h = state.history
    const count = (f) => h.filter(f).length
    return {
      printQueued: count((r) => r.printResult === 'queued'),
      printPrinting: count((r) => r.printResult === 'printing'),
      printSuccess: count((r) => r.printResult === 'success'),
      printFailed: count((r) => r.printResult === 'failed'),
      callbackPending: count((r) => (r.printResult === 'success' || r.printResult === 'failed') && r.callbackUrl && !r.callbackResult),
      callbackSuccess: count((r) => r.callbackResult === 'success'),
      callbackFailed: count((r) => r.callbackResult === 'failed'),
    }
  }
  const host = () => ({
    endpoint: 'https://relay.lumaquill.com',
    host_id: mask(hostId),
    public_key: mask(publicKey),
    receiving: state.receiving,
    version: '0.5.4.201',
  })
  const printers = () =>
    state.printers.map((p) => ({
      credentials: p.creds.map((c) => ({ createdAt: c.createdAt, handle: c.handle, id: mask(c.id), label: c.label })),
      name: p.name,
    }))
  const publish = (event, data) => {
    for (const res of streams) res.write(`event: ${event}\ndata: ${data}\n\n`)
  }
  const item = (r) => ({
    callbackError: r.callbackError, callbackResult: r.callbackResult, createdAt: r.createdAt, errorCode: r.errorCode,
    id: r.id, ip: r.ip.split('.').slice(0, 2).join('.') + '.***.***', platform: r.platform, printError: r.printError,
    printResult: r.printResult,
    ...Object.fromEntries(['outcome', 'outcomeReasons', 'outcomeAt', 'cupsJobId', 'pagesPrinted'].filter((k) => k in r).map((k) => [k, r[k]])),
  })

  function api(req, res, url, body) {
    const send = (status, value) => {
      res.writeHead(status, value === undefined ? {} : { 'Content-Type': 'application/json' })
      res.end(value === undefined ? undefined : JSON.stringify(value))
    }
    const path = url.pathname
    const parts = path.split('/').slice(2).map(decodeURIComponent)
    const m = req.method
    if (path === '/api/events' && m === 'GET') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' })
      streams.add(res)
      res.on('close', () => streams.delete(res))
      res.write(`event: connection\ndata: ${state.connection}\n\n`)
      res.write(`event: host\ndata: ${JSON.stringify(host())}\n\n`)
      res.write(`event: env\ndata: ${JSON.stringify(state.env)}\n\n`)
      res.write(`event: summary\ndata: ${JSON.stringify(summary())}\n\n`)
      return
    }
    if (path === '/api/history' && m === 'GET') {
      const q = url.searchParams.get('q')?.toLowerCase()
      const pr = url.searchParams.get('print_result')
      const cr = url.searchParams.get('callback_result')
      const oc = url.searchParams.get('outcome')
      let rows = state.history.filter((r) =>
        (!q || [r.platform, r.ip, r.printError, r.externalId, r.printerName, r.url].some((v) => v && v.toLowerCase().includes(q))) &&
        (!pr || r.printResult === pr) && (!oc || r.outcome === oc) &&
        (!cr || (cr === 'none' ? (r.printResult === 'success' || r.printResult === 'failed') && r.callbackUrl && !r.callbackResult : r.callbackResult === cr)))
      const limit = Math.min(Number(url.searchParams.get('limit') ?? 20), 200)
      const offset = Number(url.searchParams.get('offset') ?? 0)
      return send(200, { items: rows.slice(offset, offset + limit).map(item), total: rows.length })
    }
    if (path === '/api/history' && m === 'DELETE') {
      state.history = state.history.filter((r) => r.printResult === 'queued' || r.printResult === 'printing')
      publish('summary', JSON.stringify(summary()))
      return send(204)
    }
    if (parts[0] === 'history' && parts.length === 2 && m === 'GET') {
      const r = state.history.find((x) => x.id === parts[1])
      if (!r) return send(404)
      return send(200, { ...item(r), keyId: r.keyId && mask(r.keyId), encrypted: r.encrypted, printerName: r.printerName,
        url: r.url.slice(0, 16) + '...', copies: r.copies, pageSize: r.pageSize, duplex: r.duplex, color: r.color,
        orientation: r.orientation, resolution: r.resolution, externalId: r.externalId,
        callbackUrl: r.callbackUrl && r.callbackUrl.slice(0, 16) + '...' })
    }
    if (path === '/api/printers/state' && m === 'GET') return send(200, state.printerStates)
    if (parts[0] === 'printers' && parts[2] === 'test-page' && m === 'POST') {
      if (!state.printers.some((p) => p.name === parts[1])) return send(404)
      const id = recordId(state.history.length + 500)
      state.history.unshift({ id, platform: 'Test page', ip: '127.0.0.1', printResult: 'success', errorCode: null, printError: null,
        callbackResult: null, callbackError: null, createdAt: Date.now(), keyId: null, encrypted: false, printerName: parts[1],
        url: 'agent:test-page', copies: 1, pageSize: 'ISO A4', duplex: 'One-sided', color: 'Color', orientation: 'Portrait',
        resolution: '600 x 600', externalId: null, callbackUrl: null, outcome: 'pending', outcomeReasons: [], cupsJobId: 900 })
      publish('summary', JSON.stringify(summary()))
      return send(202, { id })
    }
    if (parts[0] === 'history' && parts[2] === 'cancel' && m === 'POST') {
      const r = state.history.find((x) => x.id === parts[1])
      if (!r) return send(404)
      if (r.outcome !== 'pending') return send(409)
      Object.assign(r, { outcome: 'canceled', outcomeReasons: ['job-canceled-by-user'], outcomeAt: Date.now() })
      setTimeout(() => publish('job-outcome', JSON.stringify({ id: r.id, outcome: r.outcome, outcomeReasons: r.outcomeReasons, outcomeAt: r.outcomeAt })), 200)
      return send(204)
    }
    if (path === '/api/printers/refresh' && m === 'POST') {
      setTimeout(() => publish('printers', JSON.stringify(printers())), 50)
      return send(204)
    }
    if (parts[0] === 'printers' && parts[2] === 'capabilities' && m === 'GET') {
      if (parts[1] === 'PDF') return send(200, { pageSize: ['ISO A4', 'US Letter'], duplex: [], color: ['Color'], orientation: ['Portrait', 'Landscape'], resolution: [], pageSizes: [] })
      return send(200, {
        pageSize: ['ISO A4', 'ISO A5', 'ISO A3', 'US Letter', 'US Legal', 'JIS B5', 'Envelope #10', 'Envelope DL', 'Index 4x6', 'Custom 80 mm roll'],
        duplex: ['One-sided', 'Long edge', 'Short edge'],
        color: ['Color', 'Monochrome'],
        orientation: ['Portrait', 'Landscape'],
        resolution: ['300 x 300', '600 x 600', '1200 x 1200'],
        pageSizes: [],
      })
    }
    if (path === '/api/credentials/search' && m === 'GET') {
      const q = (url.searchParams.get('q') ?? '').trim()
      const out = []
      for (const p of [...state.printers].sort((a, b) => (a.name < b.name ? -1 : 1)))
        for (const c of p.creds)
          if (p.name.includes(q) || c.id.includes(q) || c.label.includes(q))
            out.push({ printer: p.name, id: mask(c.id), handle: c.handle, label: c.label, createdAt: c.createdAt })
      return send(200, out)
    }
    if (parts[0] === 'credentials') {
      const p = state.printers.find((x) => x.name === parts[1])
      if (m === 'POST' && parts.length === 2) {
        if (!p) return send(500)
        addCred(p, body.label, Date.now())
      } else {
        const i = p ? p.creds.findIndex((c) => c.handle === parts[2]) : -1
        if (i < 0) return send(500)
        if (m === 'PUT') p.creds[i].label = body.label
        else if (m === 'DELETE') p.creds.splice(i, 1)
        else return send(405)
      }
      publish('printers', JSON.stringify(printers()))
      return send(204)
    }
    if (path === '/api/host/refresh' && m === 'POST') return setTimeout(() => { publish('host', JSON.stringify(host())); send(204) }, 300)
    if (path === '/api/host/receiving' && m === 'POST') {
      state.receiving = body.receiving
      state.connection = state.receiving ? '1' : '0'
      publish('connection', state.connection)
      publish('host', JSON.stringify(host()))
      return send(204)
    }
    if (path === '/api/host/rotate-key' && m === 'POST') return setTimeout(() => { publish('host', JSON.stringify(host())); send(204) }, 300)
    if (path === '/api/env/refresh' && m === 'POST') {
      state.env = { webview2: true, office: { word: true, excel: true, powerpoint: true } }
      publish('env', JSON.stringify(state.env))
      return send(204)
    }
    if (path === '/api/reveal' && m === 'POST') {
      if (body.kind === 'host') return send(200, { value: body.field === 'host_id' ? hostId : publicKey })
      if (body.kind === 'credential') {
        const c = state.printers.find((x) => x.name === body.printer)?.creds.find((x) => x.handle === body.handle)
        return c ? send(200, { value: c.id }) : send(500)
      }
      if (body.kind === 'history') {
        const r = state.history.find((x) => x.id === body.id)
        return r ? send(200, { value: r[body.field] ?? null }) : send(500)
      }
      return send(500)
    }
    return send(405)
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (!url.pathname.startsWith('/api/')) {
      let name = normalize(url.pathname).replace(/^\/+/, '') || 'index.html'
      if (!existsSync(join(dist, name))) name = 'index.html'
      res.writeHead(200, { 'Content-Type': types[extname(name)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' })
      return res.end(readFileSync(join(dist, name)))
    }
    const tokenOk = url.searchParams.get('t') === TOKEN || req.headers['x-auth-token'] === TOKEN
    if (!tokenOk) {
      res.writeHead(401, { 'Cache-Control': 'no-store' })
      return res.end()
    }
    let raw = ''
    req.on('data', (chunk) => (raw += chunk))
    req.on('end', () => api(req, res, url, raw ? JSON.parse(raw) : {}))
  })
  return { server, state, publish, streams }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] ?? 47321)
  createMock().server.listen(port, '127.0.0.1', () =>
    console.log(`mock agent on http://127.0.0.1:${port}/#${TOKEN}`),
  )
}
