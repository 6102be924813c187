// Two cards kept for later: registered so stored layouts stay valid, never offered.
import { ALL_PLATFORMS, type WidgetManifest } from '../registry'
import { cleanCard, h } from '../dom'

function waiting(id: string, name: Record<string, string>, text: Record<string, string>, minW: number): WidgetManifest {
  return {
    id,
    name,
    minW,
    minH: 3,
    supported_os: ALL_PLATFORMS,
    render(card, ctx) {
      cleanCard(card)
      card.append(h('p', { class: 'w-muted' }, text[ctx.i18n.getLocale()] ?? text['en-US']))
    },
    unmount: cleanCard,
  }
}

export const workCalendar = waiting('com.kroft.work-calendar', { 'en-US': 'Work Calendar', 'zh-CN': '工作日历' }, { 'en-US': 'Preparing your work calendar...', 'zh-CN': '正在准备你的工作日历...' }, 2)
export const importantFiles = waiting('com.kroft.important-files', { 'en-US': 'Important Files', 'zh-CN': '最近重要文件' }, { 'en-US': 'Organizing important files...', 'zh-CN': '正在整理重要文件...' }, 4)
