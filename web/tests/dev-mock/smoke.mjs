// Development aid only: clicks through the page against the mock agent and checks what the
// page sends and shows. Not the end-to-end suite (that one runs against the real agent).
//
//   node tests/dev-mock/smoke.mjs
import { chromium } from 'playwright-core'
import assert from 'node:assert/strict'
import { createMock, TOKEN } from './server.mjs'

const mock = createMock()
await new Promise((resolve) => mock.server.listen(0, '127.0.0.1', resolve))
const base = `http://127.0.0.1:${mock.server.address().port}/`
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
})
const requests = []
const step = (name) => console.log(`- ${name}`)

try {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 900 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
  const page = await context.newPage()
  page.on('request', (request) => {
    if (request.url().includes('/api/')) requests.push(`${request.method()} ${request.url().slice(base.length - 1)}`)
  })
  await page.goto(`${base}#${TOKEN}`)
  await page.getByText('V0.5.4.201').waitFor()

  step('history: endless scrolling continues from the loaded rows')
  await page.locator('[data-test="counter-total"]').click()
  await page.getByText('20/47').waitFor()
  await page.locator('.history-table .el-scrollbar__wrap').evaluate((el) => el.scrollTo({ top: el.scrollHeight }))
  await page.getByText('40/47').waitFor()
  assert.ok(requests.includes('GET /api/history?limit=20&offset=20'))

  step('history: a search sends only q and resets the filter')
  await page.locator('[data-test="history-filter"]').click()
  await page.locator('.el-select-dropdown__item', { hasText: 'Print failed' }).click()
  await page.getByText('/11').waitFor()
  assert.ok(requests.includes('GET /api/history?limit=20&offset=0&print_result=failed'))
  await page.locator('[data-test="history-search"]').fill('invoices')
  await page.locator('[data-test="history-search"]').press('Enter')
  await page.getByText('11/11').waitFor()
  assert.equal(requests.at(-1), 'GET /api/history?limit=20&offset=0&q=invoices')
  assert.equal(await page.locator('[data-test="history-filter"] .el-select__selected-item span').first().innerText(), 'All')

  step('history: details are fetched once per row')
  await page.locator('.el-table__expand-icon').first().click()
  await page.locator('.el-descriptions').first().waitFor()
  await page.locator('.el-table__expand-icon').first().click()
  await page.locator('.el-table__expand-icon').first().click()
  await page.waitForTimeout(300)
  assert.equal(requests.filter((r) => r.startsWith('GET /api/history/')).length, 1)
  await page.keyboard.press('Escape')
  await page.waitForTimeout(300)

  step('waiting callback counter filters with callback_result=none')
  await page.locator('[data-test="counter-callbackPending"]').click()
  await page.getByText('0/0').waitFor()
  assert.equal(requests.at(-1), 'GET /api/history?limit=20&offset=0&callback_result=none')
  await page.keyboard.press('Escape')
  await page.waitForTimeout(300)

  step('copy of the host ID reveals the full value')
  await page.locator('[data-test="copy-host-id"]').click()
  await page.waitForTimeout(300)
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  assert.equal(copied.length, 64)
  assert.ok(requests.includes('POST /api/reveal'))

  step('key reset needs CONFIRM exactly')
  await page.locator('[data-test="rotate-key"]').click()
  await page.locator('[data-test="rotate-input"]').fill('confirm')
  assert.equal(await page.locator('[data-test="rotate-confirm"]').isDisabled(), true)
  await page.locator('[data-test="rotate-input"]').fill('CONFIRM')
  await page.locator('[data-test="rotate-confirm"]').click()
  await page.getByText('The key has been reset').waitFor()
  await page.locator('.el-message .el-message__closeBtn').click()
  assert.ok(requests.includes('POST /api/host/rotate-key'))

  step('printers: create numbers after all IDs, edit trims, delete confirms')
  await page.locator('[data-test="manage-printers"]').click()
  await page.locator('[data-test="printer-id"]').first().waitFor()
  await page.locator('[data-test="create-id"]').nth(2).click()
  await page.locator('[data-test="label"]', { hasText: 'Platform 5' }).waitFor()
  await page.locator('[data-test="edit-label"]').first().click()
  await page.locator('.el-message-box input').fill('   ')
  await page.locator('.el-message-box .el-button--primary').click()
  await page.getByText('Label is required').waitFor()
  await page.locator('.el-message-box input').fill('  Front desk  ')
  await page.locator('.el-message-box .el-button--primary').click()
  await page.locator('[data-test="label"]', { hasText: /^Front desk$/ }).waitFor()
  const before = await page.locator('[data-test="printer-id"]').count()
  await page.locator('[data-test="delete-id"]').first().click()
  await page.locator('.el-message-box .el-button--danger').click()
  await page.waitForFunction((n) => document.querySelectorAll('[data-test="printer-id"]').length === n - 1, before)

  step('printers: search waits for typing to stop and shows results as rows')
  await page.locator('[data-test="open-search"]').click()
  const searches = () => requests.filter((r) => r.startsWith('GET /api/credentials/search')).length
  await page.locator('[data-test="printer-search"]').pressSequentially('Brother', { delay: 40 })
  await page.waitForTimeout(600)
  assert.equal(searches(), 1)
  assert.equal(requests.filter((r) => r.startsWith('GET /api/credentials/search')).at(-1), 'GET /api/credentials/search?q=Brother')
  assert.equal(await page.locator('[data-test="printer-id"]').count(), 1)
  await page.locator('[data-test="printer-search"]').fill('nothing-like-this')
  await page.getByText('No matching printers or labels').waitFor()

  step('env dialog closes with Ready after a re-check')
  await page.keyboard.press('Escape')
  await page.waitForTimeout(400)
  await page.locator('[data-test="env-action"]').click()
  await page.getByRole('button', { name: 'Re-check' }).click()
  await page.getByText('Ready', { exact: true }).waitFor()

  step('shutdown event shows the expired screen')
  mock.publish('shutdown', '1')
  await page.locator('[data-test="expired"]').waitFor()
  await context.close()

  step('page without a fragment is expired')
  const bare = await browser.newPage()
  await bare.goto(base)
  await bare.locator('[data-test="expired"]').waitFor()
  console.log('smoke checks passed')
} finally {
  await browser.close()
  mock.server.close()
  for (const stream of mock.streams) stream.end()
}
