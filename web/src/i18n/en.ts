// English page texts. Where the original wording names a Windows component, the Linux
// component that does the same job is named instead; keys and error codes are unchanged.
export const en = {
  dashboard: {
    brandName: 'Lumaquill',
    serviceHint:
      'Lumaquill runs as a background service, closing this page does not affect printing. Click the tray icon to reopen the manager page, right-click the tray icon to exit.',
    settings: {
      label: 'Settings',
      hostId: 'Host ID',
      endpoint: 'Endpoint',
      publicKey: 'Public Key',
      receiving: 'Receive tasks',
      receivingHint: 'Tasks sent while paused are cached in the cloud and auto-redelivered when resumed.',
      cloudOn: 'Cloud realtime connection is healthy',
      cloudOff: 'Cloud connection lost; reconnecting automatically',
      cloudUnknown: 'Cloud not connected',
      cloudPaused: 'receiving paused',
      pausedNotice: 'Receiving is paused: new print jobs wait in the cloud and arrive once Receive tasks is switched back on.',
      connection: 'Cloud connection',
    },
    tasks: {
      label: '3-Day Print History',
      all: 'Total',
      queued: 'Queued',
      printing: 'Printing',
      printSuccess: 'Print OK',
      printFailed: 'Print Failed',
      callbackPending: 'Waiting Callback',
      callbackSuccess: 'Callback OK',
      callbackFailed: 'Callback Failed',
    },
    printers: {
      manage: 'Manage printers',
    },
    env: {
      label: 'Runtime',
      action: 'Environment check',
      ready: 'Ready',
      webview2: 'Chromium',
      word: 'LibreOffice Writer',
      excel: 'LibreOffice Calc',
      powerpoint: 'LibreOffice Impress',
      missing: 'Not installed',
      recheck: 'Re-check',
      webview2Tip: 'Only needed for web printing; printing PDF or images does not require it.',
      officeTip: 'Only needed for Word/Excel/PPT documents; other files print without it.',
    },
    help: {
      docs: 'Docs & Support',
    },
    exit: {
      title: 'Page expired',
      subTitle: 'Close this page. Open the manager from the system tray when needed.',
    },
  },
  task: {
    labels: {
      time: 'Time',
      printer: 'Printer',
      platform: 'Source',
      ip: 'Source IP',
      key: 'Printer ID',
      transport: 'Delivery',
      copies: 'Copies',
      printResult: 'Print Result',
      printError: 'Print Error',
      callbackResult: 'Callback Result',
      callbackError: 'Callback Error',
      fileUrl: 'File URL',
      noTasks: 'No print records',
      all: 'All',
      externalId: 'External ID',
      callbackUrl: 'Callback URL',
      searchPlaceholder: 'Search any field…',
      clear: 'Clear History',
      outcome: 'Outcome',
      cancelJob: 'Cancel job',
      outcomeAt: 'Ended at',
      cupsJobId: 'CUPS job',
      pagesPrinted: 'Pages printed',
      details: 'Details',
      filter: 'Filter',
      filterKept: 'The search covers every record; the filter applies again once the search is cleared.',
    },
    messages: {
      encrypted: 'Encrypted',
      plaintext: 'Plain',
      clearTitle: 'Clear print history',
      clearContent:
        'Completed records will be removed (in-progress / pending-callback tasks are kept). This cannot be undone. Clear now?',
      clearSuccess: 'Cleared',
      clearBtn: 'Clear',
      cancelTitle: 'Cancel this job?',
      cancelContent:
        'The printer stops this job and does not print the rest of it. Its print result and callback stay as they are.',
      cancelSent: 'Cancel sent to the printer',
      cancelTooLate: 'The job is no longer at the printer',
      cancelFailed: 'Failed to cancel the job, please retry',
    },
    status: {
      queued: 'Queued',
      printing: 'Printing',
      success: 'Print successful',
      failed: 'Print failed',
    },
    callback: {
      none: 'Waiting Callback',
      success: 'Callback OK',
      failed: 'Callback failed',
    },
    outcome: {
      pending: 'At the printer',
      printed: 'Printed',
      aborted: 'Aborted',
      canceled: 'Canceled',
      expired: 'No longer followed',
    },
  },
  printers: {
    labels: {
      printer: 'Printer',
      tag: 'Label',
      key: 'Printer IDs',
      credentialDefault: 'Platform ',
      addCredential: 'Create ID',
      editLabel: 'Edit label',
      deleteCredential: 'Delete printer ID',
      createdAt: 'Created at',
      testPage: 'Print test page',
      actions: 'Actions',
    },
    placeholders: {
      filterKey: 'Search printer / ID / label...',
      credentialLabel: 'Enter label',
    },
    messages: {
      noPrinters: 'No printers',
      noMatch: 'No matching printers or labels',
      editLabelContent: 'Enter a new label:',
      labelRequired: 'Label is required',
      deleteCredentialContent:
        'The platform using this credential will no longer be able to print immediately. This cannot be undone.',
      keySecurityTip:
        'A leaked printer ID can cause unwanted printing, task hijacking, and intranet probing. Keep it secure, never share it!',
      testPageSent: 'Test page sent, record ',
      testPageFailed: 'Failed to send the test page, please retry',
      notAccepting: 'Not accepting jobs',
      created: 'Printer ID created: ',
    },
    state: {
      idle: 'Idle',
      printing: 'Printing',
      stopped: 'Stopped',
    },
    supplies: {
      unavailable: 'Level unavailable',
      unknown: 'Level unknown',
      someLeft: 'Some left',
    },
    dialogs: {
      deleteCredentialTitle: 'Delete printer ID?',
    },
    capabilities: {
      viewBtn: 'Print Capabilities',
      pageSize: 'Page Size',
      duplex: 'Duplex',
      color: 'Color Mode',
      orientation: 'Orientation',
      resolution: 'Resolution',
      unsupported: 'Not supported',
    },
  },
  reasons: {
    offline: 'Offline',
    mediaEmpty: 'Out of paper',
    mediaJam: 'Paper jam',
    tonerLow: 'Toner low',
    tonerEmpty: 'Out of toner',
    doorOpen: 'Door open',
    paused: 'Paused',
    printerStopped: 'Printer stopped',
    jobHeld: 'Held',
    abortedBySystem: 'Ended by the printer',
    canceledAtDevice: 'Canceled at the printer',
  },
  deviceKey: {
    messages: {
      rotateSuccess:
        'The key has been reset. Jobs encrypted with the old public key will not be printable. Provide the new public key to integrators.',
    },
    actions: {
      rotate: 'Reset key',
    },
    dialogs: {
      rotateTitle: 'Reset key?',
      rotateContent:
        'Resetting will make jobs encrypted with the old public key unprintable. After this, the new public key must be provided to integrators. This action cannot be undone.',
      rotateConfirm: 'Confirm Reset',
      rotateInputPlaceholder: 'Type CONFIRM to proceed',
    },
  },
  common: {
    messages: {
      refreshSuccess: 'Refreshed',
      refreshFailed: 'Failed to refresh, please check network and try again',
      saveFailed: 'Failed to save, please retry',
      copySuccess: 'Copied',
      copyFailed: 'Copy failed, please retry',
      clickToCopy: 'Click to copy',
    },
    actions: {
      refresh: 'Refresh',
      copy: 'Copy',
      copyField: 'Copy {name}',
      search: 'Search',
      openUrl: 'Open file URL',
      confirm: 'OK',
      cancel: 'Cancel',
    },
  },
}

export type Dictionary = typeof en

// Readable texts for the job error codes shown in the history's error column.
export const enErrorTexts: Record<string, string> = {
  decrypt_failed:
    'Failed to decrypt task (sender may still use the old encryption key; redistribute the public key after reset)',
  invalid_payload: 'Task payload cannot be parsed',
  printer_not_found: 'No printer bound to this credential',
  missing_url: 'Task is missing the file url',
  webview2_not_installed: 'Chromium is not installed (required for web printing)',
  'office_not_installed:word': 'LibreOffice Writer is not installed (required for Office printing)',
  'office_not_installed:excel': 'LibreOffice Calc is not installed (required for Office printing)',
  'office_not_installed:powerpoint': 'LibreOffice Impress is not installed (required for Office printing)',
}
