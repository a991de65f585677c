import type { Dictionary } from './en'

// Simplified Chinese page texts; same keys as the English dictionary.
export const zh: Dictionary = {
  dashboard: {
    brandName: 'Lumaquill',
    serviceHint:
      'Lumaquill 为后台常驻服务，关闭本页不影响打印。点击托盘图标重新打开管理页，右击托盘图标可退出服务。',
    settings: {
      label: '设置',
      hostId: '主机标识',
      endpoint: '接口地址',
      publicKey: '加密公钥',
      receiving: '接收任务',
      receivingHint: '暂停期间打印任务在云端缓存，重新开启后自动补发',
      cloudOn: '云端实时连接正常',
      cloudOff: '云端连接已断开，正在自动重连',
      cloudUnknown: '云端未连接',
      cloudPaused: '接收已暂停',
    },
    tasks: {
      label: '近 3 日打印记录',
      all: '总计',
      queued: '等待打印',
      printing: '打印中',
      printSuccess: '打印成功',
      printFailed: '打印失败',
      callbackPending: '等待回调',
      callbackSuccess: '回调成功',
      callbackFailed: '回调失败',
    },
    printers: {
      manage: '打印机管理',
    },
    env: {
      label: '运行环境',
      action: '环境检测',
      ready: '环境就绪',
      webview2: 'Chromium',
      word: 'LibreOffice Writer',
      excel: 'LibreOffice Calc',
      powerpoint: 'LibreOffice Impress',
      missing: '未安装',
      recheck: '重新检测',
      webview2Tip: '仅打印网页时需要，直接打印 PDF、图片等文件不需要',
      officeTip: '仅打印 Word/Excel/PPT 文档时需要，打印其他文件不需要',
    },
    help: {
      docs: '文档与支持',
    },
    exit: {
      title: '页面失效',
      subTitle: '本页已失效，请关闭。需要管理时点击系统托盘图标打开',
    },
  },
  task: {
    labels: {
      time: '时间',
      printer: '打印机',
      platform: '来源平台',
      ip: '来源 IP',
      key: '打印机 ID',
      transport: '传输方式',
      copies: '份数',
      printResult: '打印结果',
      printError: '打印错误',
      callbackResult: '回调结果',
      callbackError: '回调错误',
      fileUrl: '文件地址',
      noTasks: '暂无打印记录',
      all: '全部',
      externalId: '平台任务ID',
      callbackUrl: '回调地址',
      searchPlaceholder: '搜索任意字段…',
      clear: '清空记录',
    },
    messages: {
      encrypted: '密文',
      plaintext: '明文',
      clearTitle: '清空打印记录',
      clearContent: '将删除已完成的打印记录（进行中/待回调的任务会保留）。此操作不可恢复，确认清空？',
      clearSuccess: '已清空',
      clearBtn: '清空',
    },
    status: {
      queued: '等待打印',
      printing: '正在打印',
      success: '打印成功',
      failed: '打印失败',
    },
    callback: {
      none: '等待回调',
      success: '回调成功',
      failed: '回调失败',
    },
  },
  printers: {
    labels: {
      printer: '打印机',
      tag: '标签',
      key: '打印机 ID',
      credentialDefault: '平台 ',
      addCredential: '新建 ID',
      editLabel: '修改标签',
      deleteCredential: '删除打印机 ID',
      createdAt: '创建时间',
    },
    placeholders: {
      filterKey: '搜索打印机 / ID / 标签...',
      credentialLabel: '输入标签',
    },
    messages: {
      noPrinters: '没有打印机',
      noMatch: '没有匹配的打印机或标签',
      editLabelContent: '请输入新的标签：',
      labelRequired: '标签不能为空',
      deleteCredentialContent: '删除后，使用该凭证的平台将立即无法打印。此操作不可撤销。',
      keySecurityTip:
        '打印机 ID 一旦泄露，可能会引发内容投递、任务劫持、内网探测等风险。请妥善保管，切勿分享！',
    },
    dialogs: {
      deleteCredentialTitle: '确认删除打印机 ID？',
    },
    capabilities: {
      viewBtn: '打印能力',
      pageSize: '纸张大小',
      duplex: '双面打印',
      color: '颜色模式',
      orientation: '方向',
      resolution: '分辨率',
      unsupported: '不支持',
    },
  },
  deviceKey: {
    messages: {
      rotateSuccess: '密钥已重置，旧公钥加密的任务将无法打印。请将新公钥更新给接入方。',
    },
    actions: {
      rotate: '重置密钥',
    },
    dialogs: {
      rotateTitle: '确认重置密钥？',
      rotateContent:
        '重置后，旧公钥加密的任务将无法打印。操作完成后，需将新公钥更新给各接入方。此操作不可撤销。',
      rotateConfirm: '确认重置',
      rotateInputPlaceholder: '请输入 CONFIRM 以确认操作',
    },
  },
  common: {
    messages: {
      refreshSuccess: '刷新成功',
      refreshFailed: '刷新失败，请检查网络连接后重试',
      saveFailed: '保存失败，请重试',
      copySuccess: '已复制',
      copyFailed: '复制失败，请重试',
      clickToCopy: '点击复制',
    },
    actions: {
      refresh: '刷新',
      copy: '复制',
      search: '查找',
      openUrl: '打开文件地址',
      confirm: '确定',
      cancel: '取消',
    },
  },
}

export const zhErrorTexts: Record<string, string> = {
  decrypt_failed: '任务解密失败（发送方可能仍在用旧加密公钥，重置密钥后需重新分发公钥）',
  invalid_payload: '任务内容无法解析',
  printer_not_found: '找不到该凭证对应的打印机',
  missing_url: '任务缺少文件地址',
  webview2_not_installed: '未安装 Chromium（网页打印需要）',
  'office_not_installed:word': '未安装 LibreOffice Writer（Office 文档打印需要）',
  'office_not_installed:excel': '未安装 LibreOffice Calc（Office 文档打印需要）',
  'office_not_installed:powerpoint': '未安装 LibreOffice Impress（Office 文档打印需要）',
}
