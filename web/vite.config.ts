import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The build is embedded into the agent as a fixed set of files: index.html, app-icon.png and
// one script and one stylesheet under assets/. Everything is bundled; nothing is fetched from
// outside at run time.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: { codeSplitting: false, assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:47321' },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
})
