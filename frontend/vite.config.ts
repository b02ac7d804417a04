// SPDX-License-Identifier: MIT
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// `vite build` makes the page the desktop shell embeds (dist/); `--mode gallery`
// makes the widget gallery the browser tests use (dist-gallery/), never shipped.
export default defineConfig(({ mode }) => {
  const gallery = mode === 'gallery';
  return {
    plugins: [react()],
    base: '/',
    build: {
      outDir: gallery ? 'dist-gallery' : 'dist',
      emptyOutDir: true,
      // The page's policy loads fonts from 'self' only, so nothing may be inlined
      // as a data: URL: every font and image stays a file of its own.
      assetsInlineLimit: 0,
      sourcemap: false,
      reportCompressedSize: false,
      rolldownOptions: {
        input: gallery ? 'gallery/index.html' : 'index.html',
      },
    },
    server: { host: '127.0.0.1', port: 1421, strictPort: true },
    test: {
      include: ['src/**/*.test.ts'],
      environment: 'node',
    },
  };
});
