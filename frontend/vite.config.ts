import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// `npm run dev` against a running program: QUORVEL_BACKEND=http://127.0.0.1:PORT (serve mode). The
// program refuses foreign origins, so the dev server calls it as its own page would.
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const backend = env.QUORVEL_BACKEND;

// The built files are embedded into the program, which serves them from the root of its bridge.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one style sheet: nothing is fetched from anywhere but the program itself.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: backend
    ? {
        proxy: {
          '/api': {
            target: backend,
            changeOrigin: true,
            configure: (proxy) => proxy.on('proxyReq', (req) => req.removeHeader('origin')),
          },
        },
      }
    : undefined,
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
