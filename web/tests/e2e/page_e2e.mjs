// The page in Debian's Chromium against the real agent: what the user sees after each action.
// The agent runs with a private home, the test relay, a loopback document server and private
// CUPS (tests/web/page_agent_fixture.cpp); the scenarios share that one agent and run in order,
// each starting from the state the previous one left.
//
//   node tests/e2e/page_e2e.mjs --fixture <page_agent_fixture> --agent <lumaquill> --artefacts <dir>
//
// Screenshots of the main, history and printers views in English and Chinese go to the
// artefacts folder.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join, resolve } from 'node:path'
import { parseArgs } from 'node:util'
import { chromium } from 'playwright-core'
import { startAgentFixture } from './agent_fixture.mjs'

const { values: options } = parseArgs({
  options: { fixture: { type: 'string' }, agent: { type: 'string' }, artefacts: { type: 'string' } },
})
assert.ok(options.fixture && options.agent, 'usage: page_e2e.mjs --fixture <program> --agent <binary> [--artefacts <dir>]')
const artefacts = resolve(options.artefacts ?? 'e2e-artefacts')
mkdirSync(artefacts, { recursive: true })
console.log(`# screenshots: ${artefacts}`)

const COLOR = 'ColorDuplex'
const MONO = 'MonoSimplex'

let agent
let browser
let en // the English page, open from the second scenario to the last so the token stays valid
const apiRequests = [] // "METHOD /api/path?query", in the order the pages sent them
const historyReadTimes = [] // { at: ms, request } for every GET /api/history?… list read
const apiAnswers = [] // "STATUS METHOD /api/path?query"

/** Retries `check` until it stops throwing or `ms` pass; then throws its last error. */
async function eventually(check, ms = 15000) {
  const deadline = Date.now() + ms
  for (;;) {
    try {
      return await check()
    } catch (error) {
      if (Date.now() > deadline) throw error
      await new Promise((r) => setTimeout(r, 100))
    }
  }
}

// The agent hands its address to the desktop's browser, which opens it in a tab of its own:
// a tab its script may close again. A tab Playwright navigates has a history entry more and
// may not, so each page comes up the way a tab opened by a script does.
async function openPage(locale, url) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 860 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: agent.origin })
  context.on('request', (request) => {
    const u = new URL(request.url())
    if (u.pathname.startsWith('/api/')) apiRequests.push(`${request.method()} ${u.pathname}${u.search}`)
    if (request.method() === 'GET' && u.pathname === '/api/history') historyReadTimes.push({ at: Date.now(), request: u.search })
  })
  context.on('response', (response) => {
    const u = new URL(response.url())
    const request = response.request()
    if (u.pathname.startsWith('/api/')) apiAnswers.push(`${response.status()} ${request.method()} ${u.pathname}${u.search}`)
  })
  const opener = await context.newPage()
  const [page] = await Promise.all([context.waitForEvent('page'), opener.evaluate((u) => window.open(u), url)])
  await opener.close()
  await page.waitForLoadState()
  return page
}

/** What the page itself would get for a reveal: the same call its copy buttons make. */
function reveal(page, request) {
  return page.evaluate(async (body) => {
    const response = await fetch('/api/reveal', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'x-auth-token': location.hash.slice(1) },
      body: JSON.stringify(body),
    })
    if (!response.ok) throw new Error(`reveal answered ${response.status}`)
    return (await response.json()).value
  }, request)
}

/** Clicks a copy button and returns what it put on the clipboard. */
async function copyFrom(page, button) {
  await page.evaluate(() => navigator.clipboard.writeText(''))
  await button.click()
  return eventually(async () => {
    const text = await page.evaluate(() => navigator.clipboard.readText())
    assert.notEqual(text, '')
    return text
  })
}
const masked = (value) => `${value.slice(0, 8)}...${value.slice(-8)}`
const counter = (page, key) => page.locator(`[data-test="counter-${key}"] .counter-value`).innerText()
const rowsOf = (page) => page.locator('.printers-table .el-table__body tr')
const labels = (page) => page.locator('.printers-table [data-test="label"]').allInnerTexts()
const credentialRow = (page, label) =>
  rowsOf(page).filter({ has: page.locator('[data-test="label"]', { hasText: new RegExp(`^${label}$`) }) })

async function closeView(page, view) {
  // Escape in a field (the filter's selector) is the field's; the view takes it from the body.
  await page.evaluate(() => document.activeElement?.blur())
  await page.keyboard.press('Escape')
  await page.locator(`[data-test="${view}"]`).waitFor({ state: 'hidden' })
}

async function shoot(page, name) {
  const path = join(artefacts, `${name}.png`)
  // No pointer hovering over a card, no dialog half faded in or out.
  await page.mouse.move(0, 0)
  await page.locator('.el-message-box').waitFor({ state: 'detached' })
  await page.waitForTimeout(400)
  await page.screenshot({ path, animations: 'disabled' })
  console.log(`# screenshot ${path}`)
}

// axe-core runs inside the page, evaluated over the DevTools protocol (no script tag, so the
// page's own content policy does not stand in its way).
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice']

/** axe-core's violations on what the page shows now: rule, impact and the elements concerned. */
async function axeViolations(page) {
  // Let transitions end: a dialog fading in has the contrast of half its colours.
  await page.mouse.move(0, 0)
  await page.waitForTimeout(400)
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource)
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] })
    return result.violations.map((v) => ({
      rule: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}${n.failureSummary ? `: ${n.failureSummary.split('\n').slice(1).join(' ').trim()}` : ''}`),
    }))
  }, AXE_TAGS)
}

before(async () => {
  agent = await startAgentFixture(options.fixture, options.agent)
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  })
})

after(async () => {
  await browser?.close()
  await agent?.close()
})

test('without the token in the address the page shows the expired screen', async () => {
  const page = await openPage('en-US', `${agent.origin}/`)
  await page.locator('[data-test="expired"]').getByText('Page expired').waitFor()
  // The main view stays underneath, out of reach: the expired screen takes every click.
  const box = await page.locator('[data-test="manage-printers"]').boundingBox()
  const onTop = await page.evaluate(
    ({ x, y }) => !!document.elementFromPoint(x, y)?.closest('[data-test="expired"]'),
    { x: box.x + box.width / 2, y: box.y + box.height / 2 },
  )
  assert.equal(onTop, true)
  // Nor can assistive technology or the keyboard reach it: the page beneath is inert and hidden.
  assert.equal(await page.locator('[data-test="manage-printers"]').evaluate((e) => !!e.closest('[inert][aria-hidden="true"]')), true)
  assert.equal(await page.getByRole('button', { name: 'Manage printers' }).count(), 0)
  await page.getByRole('alertdialog', { name: 'Page expired' }).waitFor()
  // With no token to send, the agent refuses the event stream.
  await eventually(async () => assert.ok(apiAnswers.includes('401 GET /api/events'), apiAnswers.join(', ')))
  await page.context().close()
})

test('the main view shows the host status of the running agent', async () => {
  en = await openPage('en-US', agent.pageUrl)
  await en.locator('[data-test="version"]').getByText(/^V\d+(\.\d+){3}$/).waitFor()
  const hostId = await reveal(en, { kind: 'host', field: 'host_id' })
  await en.locator('[data-test="host-id"]').getByText(masked(hostId)).waitFor()
  for (const key of ['printQueued', 'printSuccess', 'printFailed', 'callbackPending', 'total']) {
    assert.equal(await counter(en, key), '0', key)
  }
})

test('printers view: create numbers after every ID, edit, search, delete', async (t) => {
  await en.locator('[data-test="manage-printers"]').click()
  await rowsOf(en).filter({ hasText: COLOR }).first().waitFor()
  await rowsOf(en).filter({ hasText: MONO }).first().waitFor()
  assert.deepEqual(await labels(en), [])

  await t.test('create: one printer ID after another, numbered over all printers', async () => {
    for (const [printer, expected] of [[COLOR, ['Platform 1']], [MONO, ['Platform 1', 'Platform 2']],
      [COLOR, ['Platform 1', 'Platform 2', 'Platform 3']]]) {
      await rowsOf(en).filter({ hasText: printer }).locator('[data-test="create-id"]').click()
      await eventually(async () => assert.deepEqual((await labels(en)).sort(), expected))
    }
    // The two IDs of one printer share its name cell.
    assert.equal(await rowsOf(en).filter({ hasText: COLOR }).count(), 1)
    assert.equal(await en.locator('.printers-table [data-test="printer-id"]').count(), 3)
  })

  await t.test('a created ID is what the feed subscribes to, and its copy button gives it in full', async () => {
    const row = credentialRow(en, 'Platform 1')
    const id = await copyFrom(en, row.locator('[data-test="copy"]'))
    assert.equal(await row.locator('[data-test="printer-id"]').innerText(), masked(id))
    await eventually(async () => assert.equal((await agent.topics()).length, 3))
    assert.ok((await agent.topics()).includes(id))
  })

  await t.test('edit label: blank refused, the trimmed label kept', async () => {
    await credentialRow(en, 'Platform 3').locator('[data-test="edit-label"]').click()
    const prompt = en.locator('.el-message-box')
    assert.equal(await prompt.locator('input').inputValue(), 'Platform 3')
    await prompt.locator('input').fill('   ')
    await prompt.locator('.el-button--primary').click()
    await prompt.getByText('Label is required').waitFor()
    await prompt.locator('input').fill('  Front desk  ')
    await prompt.locator('.el-button--primary').click()
    await eventually(async () => assert.deepEqual((await labels(en)).sort(), ['Front desk', 'Platform 1', 'Platform 2']))
  })

  await t.test('search: results replace the list while the field holds text', async () => {
    await en.locator('[data-test="open-search"]').click()
    const field = en.locator('input[data-test="printer-search"]')
    const cases = [
      { text: 'Front', shows: ['Front desk'] },
      { text: MONO, shows: ['Platform 2'] },
      { text: 'Platform', shows: ['Platform 1', 'Platform 2'] },
      { text: 'front', shows: [] }, // the agent's search is case-sensitive
    ]
    for (const { text, shows } of cases) {
      await field.fill(text)
      await eventually(async () => {
        const searches = apiRequests.filter((r) => r.startsWith('GET /api/credentials/search'))
        assert.equal(searches.at(-1), `GET /api/credentials/search?q=${encodeURIComponent(text)}`)
        assert.deepEqual((await labels(en)).sort(), shows)
      })
    }
    await en.locator('.printers-table').getByText('No matching printers or labels').waitFor()
    await en.locator('.printers-table .search-close').click()
    await eventually(async () => assert.equal((await labels(en)).length, 3))
  })

  await t.test('delete: cancel keeps the ID, confirm removes it from the list and the feed', async () => {
    const id = await copyFrom(en, credentialRow(en, 'Front desk').locator('[data-test="copy"]'))
    assert.ok((await agent.topics()).includes(id))
    await credentialRow(en, 'Front desk').locator('[data-test="delete-id"]').click()
    await en.locator('.el-message-box').getByRole('button', { name: 'Cancel' }).click()
    await en.locator('.el-message-box').waitFor({ state: 'hidden' })
    assert.deepEqual((await labels(en)).sort(), ['Front desk', 'Platform 1', 'Platform 2'])

    await credentialRow(en, 'Front desk').locator('[data-test="delete-id"]').click()
    await en.locator('.el-message-box').getByRole('button', { name: 'Delete printer ID' }).click()
    await eventually(async () => assert.deepEqual((await labels(en)).sort(), ['Platform 1', 'Platform 2']))
    await eventually(async () => assert.ok(!(await agent.topics()).includes(id)))
  })

  await shoot(en, 'printers-en')
  await closeView(en, 'printers-view')
})

let printerIds // label -> full printer ID

test('the counters move when jobs run', async () => {
  await en.locator('[data-test="manage-printers"]').click()
  printerIds = {}
  for (const label of ['Platform 1', 'Platform 2']) {
    printerIds[label] = await copyFrom(en, credentialRow(en, label).locator('[data-test="copy"]'))
  }
  await closeView(en, 'printers-view')

  const printedBefore = await agent.printed(COLOR)
  assert.equal(await agent.publish(printerIds['Platform 1'], '/doc.pdf'), 1)
  await eventually(async () => {
    assert.equal(await counter(en, 'printSuccess'), '1')
    assert.equal(await counter(en, 'callbackSuccess'), '1')
    assert.equal(await counter(en, 'total'), '1')
  }, 30000)
  // The virtual printer records what it received once its job has ended.
  await eventually(async () => assert.equal(await agent.printed(COLOR), printedBefore + 1))

  // A document the server does not have: the print fails, the callback still goes out.
  assert.equal(await agent.publish(printerIds['Platform 2'], '/missing.pdf'), 1)
  await eventually(async () => {
    assert.equal(await counter(en, 'printFailed'), '1')
    assert.equal(await counter(en, 'callbackSuccess'), '2')
    assert.equal(await counter(en, 'total'), '2')
  }, 30000)
  assert.equal(await counter(en, 'printSuccess'), '1')
  assert.equal(await counter(en, 'printQueued'), '0')
  assert.equal(await counter(en, 'printPrinting'), '0')
  await shoot(en, 'main-en')
})

test('a counter opens the history filtered by it', async () => {
  const cases = [
    { counter: 'printSuccess', query: '&print_result=success', count: '1/1', source: 'Platform 1', tag: 'Print successful' },
    { counter: 'printFailed', query: '&print_result=failed', count: '1/1', source: 'Platform 2', tag: 'Print failed' },
    { counter: 'callbackSuccess', query: '&callback_result=success', count: '2/2' },
    { counter: 'callbackPending', query: '&callback_result=none', count: '0/0' },
    { counter: 'total', query: '', count: '2/2' },
  ]
  for (const c of cases) {
    await en.locator(`[data-test="counter-${c.counter}"]`).click()
    const view = en.locator('[data-test="history-view"]')
    await view.locator('[data-test="history-count"]').getByText(c.count, { exact: true }).waitFor()
    assert.ok(apiRequests.includes(`GET /api/history?limit=20&offset=0${c.query}`), c.counter)
    const rows = view.locator('.history-table .el-table__body tr.el-table__row')
    assert.equal(await rows.count(), Number(c.count.split('/')[0]), c.counter)
    if (c.source) {
      assert.ok((await rows.first().innerText()).includes(c.source), c.counter)
      assert.equal(await rows.first().locator('.el-tag').first().innerText(), c.tag)
    }
    if (c.counter === 'printFailed') {
      // The reason of the failure is shown, not a dash.
      assert.notEqual((await rows.first().locator('.error-text').first().innerText()).trim(), '')
    }
    if (c.counter === 'total') {
      await rows.first().locator('.el-table__expand-icon').click()
      await view.locator('.el-descriptions').first().waitFor()
      await shoot(en, 'history-en')
    }
    await closeView(en, 'history-view')
  }
})

test('the host ID copy button copies the value the agent reveals', async () => {
  const copied = await copyFrom(en, en.locator('[data-test="copy-host-id"]'))
  assert.equal(copied, await reveal(en, { kind: 'host', field: 'host_id' }))
  assert.equal(await en.locator('[data-test="host-id"]').innerText(), masked(copied))
})

test('the key is reset only after typing CONFIRM', async () => {
  const before = await reveal(en, { kind: 'host', field: 'public_key' })
  const dialog = en.locator('[data-test="rotate-dialog"]')
  const input = en.locator('input[data-test="rotate-input"]')
  const confirm = en.locator('[data-test="rotate-confirm"]')

  await en.locator('[data-test="rotate-key"]').click()
  for (const typed of ['confirm', 'CONFIRM ', 'Confirm', 'CONFIRMED']) {
    await input.fill(typed)
    assert.equal(await confirm.isDisabled(), true, typed)
    await confirm.click({ force: true })
  }
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await dialog.waitFor({ state: 'hidden' })
  assert.ok(!apiRequests.includes('POST /api/host/rotate-key'))
  assert.equal(await reveal(en, { kind: 'host', field: 'public_key' }), before)

  await en.locator('[data-test="rotate-key"]').click()
  await input.fill('CONFIRM')
  await confirm.click()
  await en.locator('.el-message').getByText('The key has been reset').waitFor({ timeout: 30000 })
  const after = await reveal(en, { kind: 'host', field: 'public_key' })
  assert.notEqual(after, before)
  await en.locator('.settings-card, .el-card').getByText(masked(after), { exact: true }).waitFor()
  await en.locator('.el-message .el-message__closeBtn').click()
})

test('with a zh-CN browser the page speaks Chinese', async () => {
  const expired = await openPage('zh-CN', `${agent.origin}/`)
  await expired.locator('[data-test="expired"]').getByText('页面失效').waitFor()
  await expired.context().close()

  const zh = await openPage('zh-CN', agent.pageUrl)
  await zh.locator('[data-test="version"]').waitFor()
  for (const text of ['近 3 日打印记录', '设置', '主机标识', '接收任务', '打印成功', '回调成功', '总计', '打印机管理']) {
    await zh.getByText(text, { exact: true }).first().waitFor()
  }
  await eventually(async () => assert.equal(await counter(zh, 'total'), '2'))
  await shoot(zh, 'main-zh')

  await zh.locator('[data-test="counter-total"]').click()
  const history = zh.locator('[data-test="history-view"]')
  await history.locator('[data-test="history-count"]').getByText('2/2', { exact: true }).waitFor()
  await history.getByText('来源平台').first().waitFor()
  await history.locator('.el-tag', { hasText: '打印失败' }).first().waitFor()
  await shoot(zh, 'history-zh')
  await closeView(zh, 'history-view')

  await zh.locator('[data-test="manage-printers"]').click()
  await zh.locator('.printers-table [data-test="label"]').first().waitFor()
  await zh.getByText('打印机 ID', { exact: true }).first().waitFor()
  // A printer ID made from the Chinese page gets the Chinese default label, numbered after all.
  await rowsOf(zh).filter({ hasText: MONO }).getByRole('button', { name: '新建 ID' }).click()
  await eventually(async () => assert.deepEqual((await labels(zh)).sort(), ['Platform 1', 'Platform 2', '平台 3']))
  await shoot(zh, 'printers-zh')
  await zh.context().close()
})

test('narrow and wide windows: four counters to a row on phones, eight from tablets', async () => {
  const cases = [
    { width: 375, perRow: 4 },
    { width: 768, perRow: 8 },
    { width: 1920, perRow: 8 },
  ]
  for (const { width, perRow } of cases) {
    await en.setViewportSize({ width, height: 860 })
    await eventually(async () => {
      const tops = await en.locator('.counter').evaluateAll((all) => all.map((c) => Math.round(c.getBoundingClientRect().top)))
      assert.equal(tops.length, 8)
      assert.equal(tops.filter((top) => top === tops[0]).length, perRow, `${width} px`)
    })
    // Nothing sticks out sideways: no horizontal scrolling of the whole page.
    assert.equal(await en.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, `${width} px`)
    await shoot(en, `main-en-${width}`)
  }
  await en.locator('[data-test="manage-printers"]').click()
  await en.setViewportSize({ width: 375, height: 860 })
  const colorCard = en.locator('[data-test="printer-card"]').filter({ hasText: COLOR })
  await colorCard.getByRole('button', { name: 'Create ID' }).waitFor()
  // On a phone each printer is a card: its actions, and each ID's label, edit and delete, lie
  // inside the window, with nothing to scroll sideways for.
  const outside = await en.locator('[data-test="printer-cards"]').evaluate((cards) =>
    [...cards.querySelectorAll('button, [data-test="label"], [data-test="printer-id"]')]
      .filter((e) => e.getBoundingClientRect().right > window.innerWidth || e.getBoundingClientRect().left < 0)
      .map((e) => e.getAttribute('aria-label') ?? e.textContent))
  assert.deepEqual(outside, [])
  assert.equal(await en.locator('[data-test="printer-cards"]').evaluate((c) => c.scrollWidth <= c.clientWidth), true)
  await shoot(en, 'printers-en-375')
  await closeView(en, 'printers-view')

  await en.locator('[data-test="counter-total"]').click()
  await en.locator('[data-test="history-count"]').getByText('2/2', { exact: true }).waitFor()
  const toolbarFits = await en.locator('[data-test="history-view"] .toolbar').evaluate((bar) => bar.scrollWidth <= bar.clientWidth)
  assert.equal(toolbarFits, true)
  // A date stays on one line on its card.
  const timeLines = await en.locator('[data-test="history-card"] .card-time').evaluateAll((times) =>
    times.map((time) => {
      const range = document.createRange()
      range.selectNodeContents(time)
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
    }))
  assert.deepEqual(timeLines, [1, 1])
  await shoot(en, 'history-en-375')
  await closeView(en, 'history-view')
  await en.setViewportSize({ width: 1280, height: 860 })
})

// What CUPS says about the jobs and the queues. From here on the virtual printers are told what
// to do with each job, and ColorDuplex is stopped for a while.
// Jobs the failing printer aborted that CUPS filed as completed all the same (see below).
let racesLost = 0
const historyRows = (page) => page.locator('[data-test="history-view"] .history-table .el-table__body tr.el-table__row')
const outcomeOf = (row) => row.locator('[data-test="outcome"]')
// A printer's state: in its table row, or in its card on a phone.
const stateOf = (page, printer) =>
  page.locator('.printers-table .el-table__body tr, [data-test="printer-card"]').filter({ hasText: printer }).first()
    .locator('[data-test="printer-state"]')

/** GET /api/history as the page would send it: the record ids with the given query. */
function historyIds(page, query) {
  return page.evaluate(async (q) => {
    const response = await fetch(`/api/history?${q}`, { headers: { 'x-auth-token': location.hash.slice(1) } })
    if (!response.ok) throw new Error(`history answered ${response.status}`)
    return (await response.json()).items.map((item) => item.id)
  }, query)
}

async function openHistory(page, count) {
  await page.locator('[data-test="counter-total"]').click()
  await page.locator('[data-test="history-count"]').getByText(count, { exact: true }).waitFor()
}

async function chooseFilter(page, text) {
  await page.locator('[data-test="history-view"] [data-test="history-filter"]').click()
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: new RegExp(`^${text}$`) }).click()
}

/** Both views at one width: the history scrolled sideways to the print results on a phone. */
async function shootOutcomeViews(page, language, width) {
  await page.setViewportSize({ width, height: 860 })
  await openHistory(page, `${5 + racesLost}/${5 + racesLost}`)
  await outcomeOf(historyRows(page).or(page.locator('[data-test="history-card"]')).first()).scrollIntoViewIfNeeded()
  await shoot(page, `history-outcome-${language}-${width}`)
  await closeView(page, 'history-view')
  await page.locator('[data-test="manage-printers"]').click()
  await stateOf(page, COLOR).waitFor()
  await shoot(page, `printers-state-${language}-${width}`)
  await closeView(page, 'printers-view')
}

test('printed and aborted jobs show their outcome from the printer, and the outcome filter finds them', async () => {
  // The job printed earlier ended at the virtual printer.
  const printed = await eventually(async () => {
    const ids = await historyIds(en, 'outcome=printed')
    assert.equal(ids.length, 1)
    return ids[0]
  }, 30000)

  // MonoSimplex now fails every job: the printer aborts it after the spooler took it. CUPS 2.4's
  // ipp backend files such a job as ended at the device only when the poller that watches for
  // that sees the end first; otherwise CUPS files it as completed and the agent, which reports
  // what CUPS says, shows it printed. Jobs go to the failing printer until one ends aborted.
  assert.equal(await agent.setJobHook(MONO, 'exit 1'), true)
  let aborted
  try {
    for (let attempt = 0; attempt < 8 && !aborted; ++attempt) {
      const before = new Set(await historyIds(en, ''))
      assert.equal(await agent.publish(printerIds['Platform 2'], '/doc.pdf'), 1)
      const id = await eventually(async () => {
        const fresh = (await historyIds(en, '')).filter((i) => !before.has(i))
        assert.equal(fresh.length, 1)
        return fresh[0]
      }, 30000)
      const outcome = await eventually(async () => {
        if ((await historyIds(en, 'outcome=aborted')).includes(id)) return 'aborted'
        if ((await historyIds(en, 'outcome=printed')).includes(id)) return 'printed'
        throw new Error(`job ${id} has not ended`)
      }, 60000)
      if (outcome === 'aborted') aborted = id
      else racesLost += 1
    }
  } finally {
    assert.equal(await agent.setJobHook(MONO, ''), true)
  }
  assert.ok(aborted, 'no job ended as aborted')
  assert.notEqual(aborted, printed)

  const total = 3 + racesLost
  await openHistory(en, `${total}/${total}`)
  const rows = historyRows(en)
  // Newest first: the aborted job (still "Print successful": the spooler took it), any jobs
  // CUPS filed as completed, the download that failed before reaching the printer, which has
  // no outcome, then the printed one.
  assert.equal(await rows.nth(0).locator('.el-tag').first().innerText(), 'Print successful')
  assert.equal(await outcomeOf(rows.nth(0)).locator('.el-tag').innerText(), 'Aborted')
  assert.equal(await outcomeOf(rows.nth(total - 1)).locator('.el-tag').innerText(), 'Printed')
  assert.equal(await outcomeOf(rows.nth(total - 2)).count(), 0)
  assert.equal(await rows.nth(0).locator('[data-test="cancel-job"]').count(), 0)

  const cases = [
    { filter: 'Aborted', query: 'outcome=aborted', count: '1/1', tag: 'Aborted' },
    { filter: 'Printed', query: 'outcome=printed', count: `${1 + racesLost}/${1 + racesLost}`, tag: 'Printed' },
    { filter: 'Canceled', query: 'outcome=canceled', count: '0/0' },
  ]
  for (const c of cases) {
    await chooseFilter(en, c.filter)
    // Two filters may find as many records, so the count alone does not show the new answer.
    await eventually(() => assert.ok(apiRequests.includes(`GET /api/history?limit=20&offset=0&${c.query}`), c.filter))
    await en.locator('[data-test="history-count"]').getByText(c.count, { exact: true }).waitFor()
    if (c.tag) await outcomeOf(rows.first()).locator('.el-tag').getByText(c.tag, { exact: true }).waitFor()
  }
  // The printed record's details tell when it ended and which CUPS job it was.
  await chooseFilter(en, 'Printed')
  await en.locator('[data-test="history-count"]').getByText(`${1 + racesLost}/${1 + racesLost}`, { exact: true }).waitFor()
  await rows.first().locator('.el-table__expand-icon').click()
  const details = en.locator('[data-test="history-view"] .el-descriptions').first()
  await details.getByText('Ended at').waitFor()
  await details.getByText('CUPS job').waitFor()
  await closeView(en, 'history-view')
})

test('a stopped queue shows on the page as it happens; its job waits at the printer and is canceled from the page', async () => {
  await en.locator('[data-test="manage-printers"]').click()
  await stateOf(en, COLOR).locator('[data-test="queue-state"]').getByText('Idle', { exact: true }).waitFor({ timeout: 15000 })
  await stateOf(en, MONO).locator('[data-test="queue-state"]').getByText('Idle', { exact: true }).waitFor({ timeout: 15000 })
  // The colour printer's inks, which CUPS took over from it with the first job: a bar in each
  // ink's colour, and words for the level it does not know. The mono printer reports none.
  const supplies = stateOf(en, COLOR).locator('[data-test="supply"]')
  await eventually(async () => {
    assert.deepEqual(await supplies.locator('.supply-name').allInnerTexts(), ['Cyan Ink', 'Magenta Ink', 'Yellow Ink', 'Black Ink'])
  })
  assert.deepEqual(await supplies.locator('.level').allInnerTexts(), ['80%', '35%', '5%', 'Some left'])
  assert.deepEqual(
    await supplies.locator('[data-test="supply-fill"]').evaluateAll((fills) => fills.map((f) => getComputedStyle(f).backgroundColor)),
    ['rgb(0, 255, 255)', 'rgb(255, 0, 255)', 'rgb(255, 255, 0)'],
  )
  assert.equal(await stateOf(en, MONO).locator('[data-test="supply"]').count(), 0)

  // Stopped while the view is open: the printer-state event moves it.
  const stateReads = apiRequests.filter((r) => r === 'GET /api/printers/state').length
  assert.equal(await agent.disableQueue(COLOR), 0)
  await stateOf(en, COLOR).locator('[data-test="queue-state"]').getByText('Stopped', { exact: true }).waitFor({ timeout: 15000 })
  await stateOf(en, COLOR).locator('[data-test="state-reasons"]').getByText('Paused').waitFor()
  assert.equal(apiRequests.filter((r) => r === 'GET /api/printers/state').length, stateReads)
  assert.equal(await stateOf(en, MONO).locator('[data-test="queue-state"]').innerText(), 'Idle')

  // A test page for the other printer goes through the pipeline like any job, and prints.
  await rowsOf(en).filter({ hasText: MONO }).first().locator('[data-test="test-page"]').click()
  const sent = en.locator('.el-message').getByText(/^Test page sent, record \S+$/)
  await sent.waitFor()
  const testPage = (await sent.innerText()).replace('Test page sent, record ', '')
  await closeView(en, 'printers-view')
  await eventually(async () => assert.ok((await historyIds(en, 'outcome=printed')).includes(testPage)), 60000)

  // A job for the stopped queue still goes to CUPS, which holds it; the row says why it waits.
  assert.equal(await agent.publish(printerIds['Platform 1'], '/doc.pdf'), 1)
  const waiting = await eventually(async () => {
    const ids = await historyIds(en, 'outcome=pending')
    assert.equal(ids.length, 1)
    return ids[0]
  }, 30000)

  await shootOutcomeViews(en, 'en', 1280)
  await shootOutcomeViews(en, 'en', 375)
  await en.setViewportSize({ width: 1280, height: 860 })

  const zh = await openPage('zh-CN', agent.pageUrl)
  await zh.locator('[data-test="version"]').waitFor()
  await openHistory(zh, `${5 + racesLost}/${5 + racesLost}`)
  const zhRows = historyRows(zh)
  await outcomeOf(zhRows.first()).locator('.el-tag').getByText('打印机处理中', { exact: true }).waitFor()
  await zhRows.first().locator('[data-test="cancel-job"]').getByText('取消任务').waitFor()
  for (const word of ['已中止', '已打印']) await zh.locator('[data-test="outcome"] .el-tag', { hasText: word }).first().waitFor()
  await closeView(zh, 'history-view')
  await zh.locator('[data-test="manage-printers"]').click()
  await stateOf(zh, COLOR).locator('[data-test="queue-state"]').getByText('已停止', { exact: true }).waitFor()
  await stateOf(zh, COLOR).getByText('已暂停').waitFor()
  await rowsOf(zh).filter({ hasText: MONO }).first().getByRole('button', { name: '打印测试页' }).waitFor()
  await closeView(zh, 'printers-view')
  await shootOutcomeViews(zh, 'zh', 1280)
  await shootOutcomeViews(zh, 'zh', 375)
  await zh.context().close()

  await openHistory(en, `${5 + racesLost}/${5 + racesLost}`)
  await chooseFilter(en, 'At the printer')
  await en.locator('[data-test="history-count"]').getByText('1/1', { exact: true }).waitFor()
  const row = historyRows(en).first()
  assert.equal(await outcomeOf(row).locator('.el-tag').innerText(), 'At the printer')
  assert.match(await outcomeOf(row).locator('[data-test="outcome-reasons"]').innerText(), /Printer stopped|Paused/)
  assert.equal((await historyIds(en, 'outcome=pending'))[0], waiting)

  // Canceling asks first; "Cancel" leaves the job where it is.
  await row.locator('[data-test="cancel-job"]').click()
  await en.locator('.el-message-box').getByRole('button', { name: 'Cancel', exact: true }).click()
  await en.locator('.el-message-box').waitFor({ state: 'detached' })
  assert.ok(!apiRequests.includes(`POST /api/history/${waiting}/cancel`))

  const historyReads = apiRequests.filter((r) => r.startsWith('GET /api/history?')).length
  await row.locator('[data-test="cancel-job"]').click()
  await en.locator('.el-message-box').getByRole('button', { name: 'Cancel job' }).click()
  await en.locator('.el-message').getByText('Cancel sent to the printer').waitFor()
  assert.ok(apiAnswers.includes(`204 POST /api/history/${waiting}/cancel`))
  // The job-outcome event turns the row without a reload.
  await outcomeOf(row).locator('.el-tag').getByText('Canceled', { exact: true }).waitFor({ timeout: 15000 })
  assert.equal(await row.locator('[data-test="cancel-job"]').count(), 0)
  assert.equal(apiRequests.filter((r) => r.startsWith('GET /api/history?')).length, historyReads)
  await closeView(en, 'history-view')

  // A second cancel of the same record: the agent answers 409 and the page says so.
  const again = await en.evaluate(async (id) => {
    const response = await fetch(`/api/history/${id}/cancel`, { method: 'POST', headers: { 'x-auth-token': location.hash.slice(1) } })
    return response.status
  }, waiting)
  assert.equal(again, 409)

  // Started again, the queue shows idle once more and prints the test page it held.
  assert.equal(await agent.enableQueue(COLOR), 0)
  await en.locator('[data-test="manage-printers"]').click()
  await stateOf(en, COLOR).locator('[data-test="queue-state"]').getByText(/^(Idle|Printing)$/).waitFor({ timeout: 15000 })
  await closeView(en, 'printers-view')
})

/** The history's "loaded/total" text, split. */
async function historyCount(page) {
  const [loaded, total] = (await page.locator('[data-test="history-count"]').innerText()).split('/').map(Number)
  return { loaded, total }
}

test('the open history follows new and finished jobs by itself, keeping its filter', async () => {
  await openHistory(en, (await counter(en, 'total')) + '/' + (await counter(en, 'total')))
  await chooseFilter(en, 'Print successful')
  const before = Number(await counter(en, 'printSuccess'))
  await en.locator('[data-test="history-count"]').getByText(`${before}/${before}`, { exact: true }).waitFor()
  // A short window, one record's details open and the table scrolled to its end: where the
  // reader is stays as it is while rows come in above.
  await en.setViewportSize({ width: 1280, height: 420 })
  const opened = await historyRows(en).count()
  for (let i = 0; i < opened; i++) await historyRows(en).nth(i).locator('.el-table__expand-icon').click()
  await eventually(async () => assert.equal(await en.locator('[data-test="history-view"] .el-descriptions').count(), opened))
  const table = en.locator('[data-test="history-view"] .history-table .el-table__body-wrapper .el-scrollbar__wrap')
  const scrolled = await table.evaluate((wrap) => {
    wrap.scrollTop = wrap.scrollHeight
    return wrap.scrollTop
  })
  assert.ok(scrolled > 0)
  const readsBefore = historyReadTimes.length

  // A job arrives and prints while the view stays open, untouched.
  assert.equal(await agent.publish(printerIds['Platform 1'], '/doc.pdf'), 1)
  await en.locator('[data-test="history-count"]').getByText(`${before + 1}/${before + 1}`, { exact: true }).waitFor({ timeout: 30000 })
  const newest = historyRows(en).first()
  await newest.locator('.el-tag').getByText('Print successful').waitFor()
  // Its callback goes out after the print: the row turns again by itself.
  await newest.locator('.el-tag').getByText('Callback OK').waitFor({ timeout: 30000 })

  // Every read since kept the filter, none was a new search, and they came at most once a second.
  const reads = historyReadTimes.slice(readsBefore)
  assert.ok(reads.length >= 1)
  for (const read of reads) assert.equal(read.request, '?limit=20&offset=0&print_result=success')
  for (let i = 1; i < reads.length; i++) {
    assert.ok(reads[i].at - reads[i - 1].at >= 900, `reads ${reads[i].at - reads[i - 1].at} ms apart`)
  }
  assert.match(await en.locator('[data-test="history-filter"]').innerText(), /Print successful/)
  assert.equal(await table.evaluate((wrap) => wrap.scrollTop), scrolled)
  assert.equal(await en.locator('[data-test="history-view"] .el-descriptions').count(), opened)
  await closeView(en, 'history-view')
  await en.setViewportSize({ width: 1280, height: 860 })
})

test('a search keeps the chosen filter, which applies again once the search is cleared', async () => {
  const total = await counter(en, 'total')
  await openHistory(en, `${total}/${total}`)
  await chooseFilter(en, 'Print failed')
  const failed = await counter(en, 'printFailed')
  await en.locator('[data-test="history-count"]').getByText(`${failed}/${failed}`, { exact: true }).waitFor()

  const search = en.getByRole('textbox', { name: 'Search' })
  const matching = (await historyIds(en, 'q=Platform&limit=200')).length
  assert.ok(matching > Number(failed))
  await search.fill('Platform')
  await search.press('Enter')
  // The search runs over every record (the filter is not sent), and the page says so.
  await en.locator('[data-test="history-count"]').getByText(`${Math.min(matching, 20)}/${matching}`, { exact: true }).waitFor()
  assert.equal(apiRequests.filter((r) => r.startsWith('GET /api/history?')).at(-1), 'GET /api/history?limit=20&offset=0&q=Platform')
  assert.match(await en.locator('[data-test="history-filter"]').innerText(), /Print failed/)
  await en.locator('[data-test="filter-kept"]').waitFor()

  await search.fill('')
  await search.press('Enter')
  await en.locator('[data-test="history-count"]').getByText(`${failed}/${failed}`, { exact: true }).waitFor()
  assert.equal(apiRequests.filter((r) => r.startsWith('GET /api/history?')).at(-1), 'GET /api/history?limit=20&offset=0&print_result=failed')
  assert.equal(await en.locator('[data-test="filter-kept"]').count(), 0)
  await closeView(en, 'history-view')
})

test('printer IDs: a new one is marked and announced, the delete dialog names the one that goes', async () => {
  await en.locator('[data-test="manage-printers"]').click()
  await rowsOf(en).filter({ hasText: MONO }).first().waitFor()
  const count = await en.locator('.printers-table [data-test="printer-id"]').count()
  const label = `Platform ${count + 1}`
  await rowsOf(en).filter({ hasText: MONO }).first().locator('[data-test="create-id"]').click()
  await en.locator('.el-message').getByText(`Printer ID created: ${label}`, { exact: true }).waitFor()
  const row = credentialRow(en, label)
  await row.locator('[data-fresh="true"]').waitFor()
  assert.match(await row.getAttribute('class'), /is-fresh/)
  // Only the new one is marked.
  assert.equal(await en.locator('.printers-table [data-fresh="true"]').count(), 1)

  const id = await copyFrom(en, row.locator('[data-test="copy"]'))
  await row.getByRole('button', { name: `Delete printer ID: ${label}` }).click()
  const dialog = en.locator('.el-message-box')
  await dialog.getByText('The platform using this credential will no longer be able to print immediately. This cannot be undone.').waitFor()
  const facts = await dialog.locator('[data-test="delete-facts"] > div').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent]))
  assert.deepEqual(facts, [['Label', label], ['Printer', MONO], ['Printer ID', masked(id)]])
  await dialog.getByRole('button', { name: 'Delete printer ID' }).click()
  await eventually(async () => assert.equal(await credentialRow(en, label).count(), 0))
  await eventually(async () => assert.ok(!(await agent.topics()).includes(id)))
  await closeView(en, 'printers-view')
})

test('receiving paused: a notice on the dashboard, and the connection status is reached by keyboard', async () => {
  const notice = en.locator('[data-test="paused-notice"]')
  assert.equal(await notice.count(), 0)
  const receiving = en.getByRole('switch', { name: 'Receive tasks' })
  const flip = () => en.locator('[data-test="receiving"]').click()
  assert.equal(await receiving.isChecked(), true)
  await flip()
  await notice.getByText('Receiving is paused').waitFor()
  await eventually(async () => assert.equal(await receiving.isChecked(), false))

  // Tab from the top of the page reaches the connection status, which says what it shows.
  await en.evaluate(() => document.activeElement?.blur())
  const names = []
  for (let i = 0; i < 30; i++) {
    await en.keyboard.press('Tab')
    const name = await en.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '')
    names.push(name)
    if (name.startsWith('Cloud connection')) break
  }
  assert.equal(names.at(-1), 'Cloud connection: receiving paused', names.join(' | '))
  await en.locator('.el-popper').getByText('receiving paused').waitFor()
  await shoot(en, 'main-paused-en')

  const zh = await openPage('zh-CN', agent.pageUrl)
  await zh.locator('[data-test="paused-notice"]').getByText('接收任务已暂停', { exact: false }).waitFor()
  await shoot(zh, 'main-paused-zh')
  await zh.context().close()

  await flip()
  await notice.waitFor({ state: 'detached' })
  await eventually(async () => assert.equal(await receiving.isChecked(), true))
})

test('a message that stays open lies over no control, in any view, on a phone or a desktop', async () => {
  await en.locator('[data-test="rotate-key"]').click()
  await en.locator('input[data-test="rotate-input"]').fill('CONFIRM')
  await en.locator('[data-test="rotate-confirm"]').click()
  const message = en.locator('.el-message').filter({ hasText: 'The key has been reset' })
  await message.waitFor({ timeout: 30000 })

  /** Controls under the message once every scrolling area is scrolled to its end. */
  const covered = () =>
    message.evaluate((shown) => {
      for (const area of document.querySelectorAll('*')) {
        if (area.scrollHeight > area.clientHeight + 1) area.scrollTop = area.scrollHeight
      }
      window.scrollTo(0, document.documentElement.scrollHeight)
      const box = shown.getBoundingClientRect()
      const controls = 'button, input, a[href], [tabindex="0"], [role="switch"], .el-select__wrapper'
      return [...document.querySelectorAll(controls)]
        .filter((c) => !c.closest('.el-message') && c.checkVisibility())
        .filter((c) => {
          const r = c.getBoundingClientRect()
          return r.width > 0 && r.bottom > box.top && r.top < box.bottom && r.right > box.left && r.left < box.right
        })
        .map((c) => c.getAttribute('aria-label') || c.textContent.trim() || c.className)
    })
  // Escape would close the message too: the views are closed with their close button here.
  const close = async (view) => {
    await en.locator(`[data-test="${view}"] .el-dialog__headerbtn`).click()
    await en.locator(`[data-test="${view}"]`).waitFor({ state: 'hidden' })
  }
  for (const width of [375, 1280]) {
    await en.setViewportSize({ width, height: 860 })
    await en.waitForTimeout(300)
    assert.deepEqual(await covered(), [], `main view at ${width}`)
    await en.locator('[data-test="counter-total"]').click()
    await historyRows(en).or(en.locator('[data-test="history-card"]')).first().waitFor()
    assert.deepEqual(await covered(), [], `history at ${width}`)
    await close('history-view')
    await en.locator('[data-test="manage-printers"]').click()
    await en.locator('[data-test="label"]').first().waitFor()
    assert.deepEqual(await covered(), [], `printers at ${width}`)
    await close('printers-view')
  }
  await en.setViewportSize({ width: 1280, height: 860 })
  await message.locator('.el-message__closeBtn').click()
  await message.waitFor({ state: 'detached' })
})

test('every view at 375 and 1280 pixels in both languages: nothing wider than the window, the phone history as cards', async () => {
  const zh = await openPage('zh-CN', agent.pageUrl)
  await zh.locator('[data-test="version"]').waitFor()
  const fits = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
  for (const [language, page] of [['en', en], ['zh', zh]]) {
    for (const width of [375, 1280]) {
      await page.setViewportSize({ width, height: 860 })
      await page.waitForTimeout(300)
      assert.equal(await fits(page), true, `${language} main ${width}`)
      await shoot(page, `view-main-${language}-${width}`)

      await page.locator('[data-test="counter-total"]').click()
      if (width === 375) {
        const cards = page.locator('[data-test="history-card"]')
        await cards.first().waitFor()
        assert.equal(await page.locator('.history-table').count(), 0)
        // The failed download's card: its result and its error, wrapped inside the card.
        const failedCard = cards.filter({ has: page.locator('[data-test="card-print-error"]') }).first()
        assert.match(await failedCard.locator('[data-test="card-print-result"]').innerText(), language === 'en' ? /Print failed/ : /打印失败/)
        const error = failedCard.locator('[data-test="card-print-error"] .error-text')
        assert.notEqual((await error.innerText()).trim(), '')
        const [errorBox, cardBox] = [await error.boundingBox(), await failedCard.boundingBox()]
        assert.ok(errorBox.x + errorBox.width <= cardBox.x + cardBox.width, 'the error stays inside its card')
        // Each copy button says what it copies.
        const names = await failedCard.locator('[data-test="copy"]').evaluateAll((b) => b.map((e) => e.getAttribute('aria-label')))
        assert.equal(new Set(names).size, names.length, names.join(', '))
        await cards.first().locator('[data-test="card-details"]').click()
        await cards.first().locator('.el-descriptions').waitFor()
      } else {
        await historyRows(page).first().locator('.el-table__expand-icon').click()
        await page.locator('[data-test="history-view"] .el-descriptions').first().waitFor()
      }
      assert.equal(await fits(page), true, `${language} history ${width}`)
      await shoot(page, `view-history-${language}-${width}`)
      await closeView(page, 'history-view')

      await page.locator('[data-test="manage-printers"]').click()
      await page.locator('[data-test="label"]').first().waitFor()
      assert.equal(await fits(page), true, `${language} printers ${width}`)
      await shoot(page, `view-printers-${language}-${width}`)
      await closeView(page, 'printers-view')
    }
  }
  await en.setViewportSize({ width: 1280, height: 860 })
  await zh.context().close()
})

/** Opens a confirmation or prompt, lets `check` look at it, and dismisses it. */
async function withMessageBox(page, open, check) {
  await open()
  await page.locator('.el-message-box').waitFor()
  await check()
  await page.locator('.el-message-box').getByRole('button', { name: /^(Cancel|取消)$/ }).click()
  await page.locator('.el-message-box').waitFor({ state: 'detached' })
}

test('axe-core finds no violation in the views and dialogs, in either language', async () => {
  const zh = await openPage('zh-CN', agent.pageUrl)
  await zh.locator('[data-test="version"]').waitFor()
  const found = {}
  for (const [language, page] of [['en', en], ['zh', zh]]) {
    const check = async (view) => (found[`${language} ${view}`] = await axeViolations(page))
    await page.setViewportSize({ width: 1280, height: 860 })
    await check('dashboard')
    await withMessageBox(page, () => page.locator('[data-test="clear-history"]').click(), () => check('clear-history dialog'))
    await page.locator('[data-test="rotate-key"]').click()
    await page.locator('[data-test="rotate-dialog"]').waitFor()
    await check('key reset dialog')
    await page.keyboard.press('Escape')
    await page.locator('[data-test="rotate-dialog"]').waitFor({ state: 'hidden' })
    if (await page.locator('[data-test="env-action"]').isVisible()) {
      await page.locator('[data-test="env-action"]').click()
      await page.locator('[data-test="env-dialog"]').waitFor()
      await check('environment dialog')
      await page.keyboard.press('Escape')
      await page.locator('[data-test="env-dialog"]').waitFor({ state: 'hidden' })
    }

    await page.locator('[data-test="counter-total"]').click()
    await historyRows(page).first().waitFor()
    await historyRows(page).first().locator('.el-table__expand-icon').click()
    await page.locator('[data-test="history-view"] .el-descriptions').first().waitFor()
    await check('history')
    await closeView(page, 'history-view')

    await page.locator('[data-test="manage-printers"]').click()
    await page.locator('.printers-table [data-test="label"]').first().waitFor()
    await check('printers')
    const idRow = rowsOf(page).filter({ has: page.locator('[data-test="label"]') }).first()
    await withMessageBox(page, () => idRow.locator('[data-test="delete-id"]').click(), () => check('delete dialog'))
    await withMessageBox(page, () => idRow.locator('[data-test="edit-label"]').click(), () => check('edit-label dialog'))
    await rowsOf(page).filter({ hasText: COLOR }).first().locator('[data-test="capabilities"]').click()
    const drawer = page.locator('.capabilities-drawer')
    await drawer.locator('.el-collapse-item').first().waitFor()
    await check('capabilities drawer')
    await drawer.locator('.el-drawer__close-btn').click()
    await drawer.waitFor({ state: 'hidden' })
    await closeView(page, 'printers-view')
  }
  writeFileSync(join(artefacts, 'axe.json'), `${JSON.stringify(found, null, 2)}\n`)
  for (const [view, violations] of Object.entries(found)) {
    console.log(`# axe ${view}: ${violations.map((v) => `${v.rule} (${v.impact}) x${v.nodes.length}`).join(', ') || 'none'}`)
  }
  // Every impact counts: the moderate ones too (a dialog's title bar counted as a second banner).
  const all = Object.entries(found).flatMap(([view, violations]) =>
    violations.map((v) => `${view}: ${v.rule} (${v.impact}) ${v.nodes.join(' | ')}`))
  assert.deepEqual(all, [])
  await zh.context().close()
})

test('the agent ending closes the page', async () => {
  const closed = new Promise((resolve) => en.once('close', resolve))
  const stopped = await agent.stopAgent()
  assert.equal(stopped.status, 0)
  assert.ok(stopped.ms >= 900, `the agent ended ${stopped.ms} ms after SIGTERM, before its pages had their second`)
  await Promise.race([
    closed,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the page stayed open')), 5000)),
  ])
  assert.equal(en.isClosed(), true)
})
