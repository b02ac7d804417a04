// SPDX-License-Identifier: MIT
import { defineConfig } from 'vitest/config';

// Browser suite: the built page served on 127.0.0.1 with the production policy,
// driven in Debian's Chromium. Run after `npm run build` and `build:gallery`.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
