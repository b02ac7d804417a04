// SPDX-License-Identifier: MIT
import { defineConfig } from 'vitest/config';

// Browser suite: the built page served on 127.0.0.1 with the production policy,
// driven in Debian's Chromium. Run after `npm run build` and `build:gallery`.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    // Waits are for a state, not for a machine's speed: a test's own time and
    // a wait for the page are bounds that hold on a machine ten times slower
    // than a quiet desktop; a test that passes takes none of it.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    expect: { poll: { timeout: 30_000 } },
    fileParallelism: false,
  },
});
