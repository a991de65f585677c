import type { App } from 'vue'
import {
  ElAlert,
  ElButton,
  ElCard,
  ElCollapse,
  ElCollapseItem,
  ElConfigProvider,
  ElDescriptions,
  ElDescriptionsItem,
  ElDialog,
  ElDrawer,
  ElIcon,
  ElInput,
  ElLoading,
  ElOption,
  ElOptionGroup,
  ElResult,
  ElSelect,
  ElSkeleton,
  ElSwitch,
  ElTable,
  ElTableColumn,
  ElTag,
  ElTooltip,
} from 'element-plus'

// Only the components the page uses, so the embedded bundle stays small.
import 'element-plus/theme-chalk/base.css'
import 'element-plus/theme-chalk/el-alert.css'
import 'element-plus/theme-chalk/el-button.css'
import 'element-plus/theme-chalk/el-card.css'
import 'element-plus/theme-chalk/el-collapse.css'
import 'element-plus/theme-chalk/el-collapse-item.css'
import 'element-plus/theme-chalk/el-collapse-transition.css'
import 'element-plus/theme-chalk/el-descriptions.css'
import 'element-plus/theme-chalk/el-descriptions-item.css'
import 'element-plus/theme-chalk/el-dialog.css'
import 'element-plus/theme-chalk/el-drawer.css'
import 'element-plus/theme-chalk/el-icon.css'
import 'element-plus/theme-chalk/el-input.css'
import 'element-plus/theme-chalk/el-loading.css'
import 'element-plus/theme-chalk/el-message.css'
import 'element-plus/theme-chalk/el-message-box.css'
import 'element-plus/theme-chalk/el-option.css'
import 'element-plus/theme-chalk/el-option-group.css'
import 'element-plus/theme-chalk/el-overlay.css'
import 'element-plus/theme-chalk/el-popper.css'
import 'element-plus/theme-chalk/el-result.css'
import 'element-plus/theme-chalk/el-scrollbar.css'
import 'element-plus/theme-chalk/el-select.css'
import 'element-plus/theme-chalk/el-select-dropdown.css'
import 'element-plus/theme-chalk/el-skeleton.css'
import 'element-plus/theme-chalk/el-skeleton-item.css'
import 'element-plus/theme-chalk/el-switch.css'
import 'element-plus/theme-chalk/el-table.css'
import 'element-plus/theme-chalk/el-table-column.css'
import 'element-plus/theme-chalk/el-tag.css'
import 'element-plus/theme-chalk/el-tooltip.css'

export function useElement(app: App): void {
  for (const component of [
    ElAlert,
    ElButton,
    ElCard,
    ElCollapse,
    ElCollapseItem,
    ElConfigProvider,
    ElDescriptions,
    ElDescriptionsItem,
    ElDialog,
    ElDrawer,
    ElIcon,
    ElInput,
    ElOption,
    ElOptionGroup,
    ElResult,
    ElSelect,
    ElSkeleton,
    ElSwitch,
    ElTable,
    ElTableColumn,
    ElTag,
    ElTooltip,
  ]) {
    app.use(component)
  }
  app.use(ElLoading)
  demoteDialogHeaders(document.body)
}

// Element Plus puts the title bar of its dialogs and drawers in a <header>, which outside a
// section counts as a second banner landmark beside the page's own. There it is only the title
// of the dialog that names itself (aria-labelledby), so it is no landmark.
const DIALOG_HEADERS = 'header.el-dialog__header, header.el-drawer__header'

export function demoteDialogHeaders(root: HTMLElement): MutationObserver {
  const demote = (within: ParentNode) => {
    for (const header of within.querySelectorAll(DIALOG_HEADERS)) header.setAttribute('role', 'none')
  }
  demote(root)
  const observer = new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node instanceof HTMLElement) {
          if (node.matches(DIALOG_HEADERS)) node.setAttribute('role', 'none')
          demote(node)
        }
      }
    }
  })
  observer.observe(root, { childList: true, subtree: true })
  return observer
}
