import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { quasar, transformAssetUrls } from '@quasar/vite-plugin'

// The built files are embedded into the desktop program, which serves them from app://localhost/.
export default defineConfig({
  base: '/',
  plugins: [vue({ template: { transformAssetUrls } }), quasar()],
  build: {
    outDir: 'dist/spa',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
    setupFiles: ['test/setup.js'],
    // A test's first navigation loads the lazily imported pages; on a busy two-core machine that alone can
    // take longer than the default five seconds.
    testTimeout: 30000,
  },
})
