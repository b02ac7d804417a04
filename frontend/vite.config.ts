// SPDX-License-Identifier: MIT
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// `vite build` makes the page the desktop shell embeds (dist/); `--mode gallery`
// makes the widget gallery and `--mode harness` the screen page over a fake
// shell that the browser tests use (dist-gallery/, dist-harness/), never shipped.
const TEST_PAGES: Record<string, { outDir: string; input: string }> = {
  gallery: { outDir: 'dist-gallery', input: 'gallery/index.html' },
  harness: { outDir: 'dist-harness', input: 'harness/index.html' },
};

export default defineConfig(({ mode }) => {
  const page = TEST_PAGES[mode] ?? { outDir: 'dist', input: 'index.html' };
  return {
    plugins: [react()],
    base: '/',
    build: {
      outDir: page.outDir,
      emptyOutDir: true,
      // The page's policy loads fonts from 'self' only, so nothing may be inlined
      // as a data: URL: every font and image stays a file of its own.
      assetsInlineLimit: 0,
      sourcemap: false,
      reportCompressedSize: false,
      // The screen page carries React's development build on purpose.
      chunkSizeWarningLimit: mode === 'harness' ? 8192 : 500,
      rolldownOptions: {
        input: page.input,
      },
    },
    server: { host: '127.0.0.1', port: 1421, strictPort: true },
  };
});
