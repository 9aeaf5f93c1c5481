// The end-to-end tests: the built program in serve mode, driven through Debian's Chromium along the
// paths a person takes. run-e2e.sh runs them for CTest; the fixture in e2e/fixture.ts starts one
// program per test.
//
// @playwright/test rather than bare playwright-core: it brings the runner, per-test fixtures and
// assertions that poll until they hold, and, like playwright-core, it downloads no browser of its
// own (the tests use the system's Chromium).
import { defineConfig } from '@playwright/test';
import { resolve } from 'node:path';

const env = process.env;
const chromium = env.QUORVEL_CHROMIUM || '/usr/lib/chromium/chromium';
const args = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
// Chromium refuses to start its sandbox as root.
if (process.getuid?.() === 0) args.push('--no-sandbox');

export default defineConfig({
  testDir: './e2e',
  testMatch: '**/*.e2e.ts',
  // Every test has a program and folders of its own, so tests of one file run side by side too.
  fullyParallel: true,
  workers: env.QUORVEL_E2E_WORKERS ? Number(env.QUORVEL_E2E_WORKERS) : '25%',
  retries: 0,
  // The sanitizer build of the program is several times slower than the release build, and a loaded
  // machine slows it down further: the limits are for a test that is stuck, not for a slow one, and
  // a test that passes never waits them out.
  timeout: 240_000,
  // Ends a stuck run in time to report, before CTest's own limit of 1,200 s.
  globalTimeout: 1_080_000,
  expect: { timeout: 60_000 },
  // Failure screenshots and traces; run-e2e.sh puts them in the build tree, so two build trees
  // tested at once do not share the folder.
  outputDir: env.QUORVEL_E2E_OUT || resolve('../build/artifacts/e2e-failures'),
  reporter: env.QUORVEL_E2E_REPORT ? [['list'], ['json', { outputFile: env.QUORVEL_E2E_REPORT }]] : [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: { executablePath: chromium, args },
    viewport: { width: 1280, height: 860 },
    colorScheme: 'light',
    screenshot: 'only-on-failure',
    trace: 'retain-on-failure',
  },
});
