import type { Language } from './i18n'

// Product documentation, one address per page language.
export const docsAddress: Record<Language, string> = {
  en: 'https://lumaquill.com/docs',
  'zh-CN': 'https://lumaquill.cn/docs',
}
