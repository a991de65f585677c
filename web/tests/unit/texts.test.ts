import { describe, expect, it } from 'vitest'
import { createTexts, pickLanguage } from '../../src/i18n'
import { en, enErrorTexts } from '../../src/i18n/en'
import { zh, zhErrorTexts } from '../../src/i18n/zh'
import { isWebAddress } from '../../src/lib/format'

function keys(node: object, prefix = ''): string[] {
  return Object.entries(node).flatMap(([key, value]) =>
    typeof value === 'string' ? [`${prefix}${key}`] : keys(value as object, `${prefix}${key}.`),
  )
}

describe('language choice', () => {
  const cases: Array<[string | undefined, string]> = [
    ['zh-CN', 'zh-CN'],
    ['zh-CN-u-nu-hanidec', 'zh-CN'],
    ['zh-TW', 'en'],
    ['zh', 'en'],
    ['zh-cn', 'en'],
    ['en-US', 'en'],
    ['de-DE', 'en'],
    [undefined, 'en'],
  ]
  for (const [browser, expected] of cases) {
    it(`${browser} gives ${expected}`, () => expect(pickLanguage(browser)).toBe(expected))
  }
})

describe('dictionaries', () => {
  it('have identical keys in both languages, none empty', () => {
    expect(keys(zh).sort()).toEqual(keys(en).sort())
    expect(Object.keys(zhErrorTexts).sort()).toEqual(Object.keys(enErrorTexts).sort())
    for (const dictionary of [en, zh]) {
      const texts = createTexts(dictionary === en ? 'en' : 'zh-CN')
      for (const key of keys(dictionary)) expect(texts.t(key), key).not.toBe('')
    }
  })

  it('look texts up by dotted key, exactly as written', () => {
    const english = createTexts('en')
    const chinese = createTexts('zh-CN')
    expect(english.t('printers.labels.credentialDefault')).toBe('Platform ')
    expect(chinese.t('printers.labels.credentialDefault')).toBe('平台 ')
    expect(english.t('task.labels.searchPlaceholder')).toBe('Search any field…')
    expect(chinese.t('dashboard.tasks.label')).toBe('近 3 日打印记录')
  })

  it('shows an unknown or partial key as itself', () => {
    const english = createTexts('en')
    expect(english.t('task.status.cancelled')).toBe('task.status.cancelled')
    expect(english.t('task.status')).toBe('task.status')
    expect(english.t('toString')).toBe('toString')
  })
})

describe('error-code texts', () => {
  it('turn known codes into the page language', () => {
    expect(createTexts('en').errorText('office_not_installed:excel')).toBe(
      'LibreOffice Calc is not installed (required for Office printing)',
    )
    expect(createTexts('zh-CN').errorText('decrypt_failed')).toBe(
      '任务解密失败（发送方可能仍在用旧加密公钥，重置密钥后需重新分发公钥）',
    )
  })

  it('give nothing for unknown, inherited or absent codes, so the print error shows instead', () => {
    const english = createTexts('en')
    for (const code of ['download_failed', 'office_not_installed', 'constructor', '', null, undefined]) {
      expect(english.errorText(code)).toBeUndefined()
    }
  })
})

describe('file URL opening', () => {
  const cases: Array<[string | null, boolean]> = [
    ['https://example.test/a.pdf', true],
    ['HTTP://example.test/a.pdf', true],
    ['ftp://example.test/a.pdf', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['//example.test/a.pdf', false],
    [null, false],
  ]
  for (const [value, expected] of cases) {
    it(`${value} ${expected ? 'opens' : 'does not open'}`, () => expect(isWebAddress(value)).toBe(expected))
  }
})
