// SPDX-License-Identifier: MIT
import { defineConfig } from 'vitest/config';

// Unit tables: plain TypeScript in Node, so no page plugins are needed.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
