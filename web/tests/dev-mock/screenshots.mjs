// Development aid only: takes screenshots of the page against the mock agent so the layout can
// be looked at in both languages and at several widths. Not the end-to-end suite.
//
//   node tests/dev-mock/screenshots.mjs [width ...]     writes tests/dev-mock/shots/*.png
import { chromium } from 'playwright-core'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createMock, TOKEN } from './server.mjs'

const shots = fileURLToPath(new URL('./shots/', import.meta.url))
mkdirSync(shots, { recursive: true })
const widths = process.argv.slice(2).map(Number).filter(Boolean)
if (widths.length === 0) widths.push(1280, 375)

const { server } = createMock()
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
const base = `http://127.0.0.1:${server.address().port}/`
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
})
const outside = []

try {
  for (const locale of ['en-US', 'zh-CN']) {
    for (const width of widths) {
      const context = await browser.newContext({ locale, viewport: { width, height: width < 500 ? 812 : 900 } })
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
      const page = await context.newPage()
      page.on('request', (request) => {
        if (!request.url().startsWith(base)) outside.push(request.url())
      })
      page.on('pageerror', (error) => console.error(`page error (${locale} ${width}):`, error.message))
      const name = (view) => join(shots, `${view}-${locale}-${width}.png`)

      await page.goto(`${base}#${TOKEN}`)
      await page.getByText('V0.5.4.201').waitFor()
      await page.waitForTimeout(300)
      await page.screenshot({ path: name('main'), fullPage: true })

      await page.locator('[data-test="counter-total"]').click()
      await page.locator('.el-table__row').first().waitFor()
      await page.locator('.el-table__expand-icon').first().click()
      await page.locator('.el-descriptions').first().waitFor()
      await page.waitForTimeout(300)
      await page.screenshot({ path: name('history') })
      await page.keyboard.press('Escape')
      await page.waitForTimeout(400)

      await page.locator('[data-test="manage-printers"]').click()
      await page.locator('[data-test="printer-id"]').first().waitFor({ timeout: 5000 }).catch(async (error) => {
        await page.screenshot({ path: name('printers-failed') })
        throw error
      })
      await page.waitForTimeout(300)
      await page.screenshot({ path: name('printers') })

      if (width >= 1000) {
        await page.locator('[data-test="capabilities"]').first().click()
        await page.locator('.el-collapse-item').first().waitFor()
        await page.waitForTimeout(500)
        await page.screenshot({ path: name('capabilities') })
        await page.keyboard.press('Escape')
        await page.waitForTimeout(400)
      }
      await page.keyboard.press('Escape')
      await page.waitForTimeout(400)

      await page.locator('[data-test="env-action"]').click()
      await page.waitForTimeout(400)
      await page.screenshot({ path: name('env') })
      await context.close()

      const expired = await browser.newContext({ locale, viewport: { width, height: 700 } })
      const bare = await expired.newPage()
      await bare.goto(base)
      await bare.locator('[data-test="expired"]').waitFor()
      await bare.screenshot({ path: name('expired') })
      await expired.close()
    }
  }
} finally {
  await browser.close()
  server.close()
}
if (outside.length) {
  console.error('requests outside the agent:', outside)
  process.exitCode = 1
}
console.log(`screenshots in ${shots}`)
