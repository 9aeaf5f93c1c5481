// The page's one connection to the program, set up once by main.ts before anything is shown.
import { makeApi, type Api } from './api';
import type { Runtime } from './runtime';

let current: { runtime: Runtime; api: Api } | null = null;

export function connect(runtime: Runtime): void {
  current = { runtime, api: makeApi(runtime) };
}

function need() {
  if (!current) throw new Error('the page is not connected to Quorvel');
  return current;
}

// The typed operations; screens call api().ListEvents() and so on.
export function api(): Api {
  return need().api;
}

export function runtime(): Runtime {
  return need().runtime;
}
