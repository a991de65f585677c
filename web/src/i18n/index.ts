import { en, enErrorTexts, type Dictionary } from './en'
import { zh, zhErrorTexts } from './zh'

export type Language = 'en' | 'zh-CN'

// zh-TW, zh-HK and a bare "zh" deliberately get English: the Chinese texts are Simplified.
export function pickLanguage(browserLanguage: string | undefined): Language {
  return (browserLanguage ?? '').startsWith('zh-CN') ? 'zh-CN' : 'en'
}

export interface Texts {
  language: Language
  /** Text of a dotted key; an unknown key comes back as the key so a typo shows on screen. */
  t(key: string): string
  /** Readable text for a job error code, or undefined when the code has none. */
  errorText(code: string | null | undefined): string | undefined
}

function lookup(dictionary: Dictionary, key: string): string | undefined {
  let node: unknown = dictionary
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined
    node = (node as Record<string, unknown>)[part]
  }
  return typeof node === 'string' ? node : undefined
}

export function createTexts(language: Language): Texts {
  const dictionary = language === 'zh-CN' ? zh : en
  const errors = language === 'zh-CN' ? zhErrorTexts : enErrorTexts
  return {
    language,
    t: (key) => lookup(dictionary, key) ?? key,
    errorText: (code) => (code != null && Object.hasOwn(errors, code) ? errors[code] : undefined),
  }
}

export const texts: Texts = createTexts(
  pickLanguage(typeof navigator === 'undefined' ? undefined : navigator.language),
)
export const t = texts.t
