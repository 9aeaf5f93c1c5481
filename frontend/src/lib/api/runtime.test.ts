import { describe, expect, it } from 'vitest';
import { CallError, EventStreamParser, Runtime, errorText, takeToken } from './runtime';

function response(status: number, body: string): Response {
  return new Response(body, { status });
}

describe('EventStreamParser', () => {
  it('yields events whole however the text is split, skipping comments', () => {
    const text = ': ping\n\nevent: card:inserted\ndata: {"path":"/v/A"}\n\nevent: data:changed\ndata: null\n\n';
    for (const size of [1, 3, 7, text.length]) {
      const p = new EventStreamParser();
      const got = [];
      for (let i = 0; i < text.length; i += size) got.push(...p.push(text.slice(i, i + size)));
      expect(got).toEqual([
        { name: 'card:inserted', payload: { path: '/v/A' } },
        { name: 'data:changed', payload: null },
      ]);
    }
  });

  it('drops an event whose data is not JSON and keeps going', () => {
    const p = new EventStreamParser();
    expect(p.push('event: a\ndata: {oops\n\nevent: b\ndata: 1\n\n')).toEqual([{ name: 'b', payload: 1 }]);
  });
});

describe('Runtime.call', () => {
  it('posts the arguments as an array with the token and returns the result', async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    const rt = new Runtime('tok', async (url, init) => {
      seen.push({ url: String(url), init: init! });
      return response(200, '{"id":3}');
    });
    await expect(rt.call('InspectCard', 7, '/v/CARD')).resolves.toEqual({ id: 3 });
    expect(seen[0].url).toBe('/api/call/InspectCard');
    expect(seen[0].init.body).toBe('[7,"/v/CARD"]');
    expect((seen[0].init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
  });

  it.each([
    [400, '{"error":"card at /v/X is no longer inserted"}', 'card at /v/X is no longer inserted'],
    [404, 'unknown operation "Nope"', 'unknown operation "Nope"'],
    [401, '', 'Nope failed with status 401'],
  ])('rejects a %i with the program message', async (status, body, message) => {
    const rt = new Runtime('t', async () => response(status, body));
    const err = (await rt.call('Nope').catch((e: unknown) => e)) as CallError;
    expect(err).toBeInstanceOf(CallError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
  });
});

describe('Runtime.on', () => {
  it('delivers streamed events to every subscriber of the name, in order', async () => {
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(enc.encode('event: x\ndata: 1\n\nevent: y\ndata: 2\n\nevent: x\nda'));
        c.enqueue(enc.encode('ta: 3\n\n'));
        c.close();
      },
    });
    let opened = 0;
    const rt = new Runtime(
      't',
      async (url) => {
        expect(String(url)).toBe('/api/events');
        opened++;
        return opened === 1 ? new Response(body, { status: 200 }) : new Promise<Response>(() => {});
      },
      1,
    );
    const xs: unknown[] = [];
    const ys: unknown[] = [];
    const states: boolean[] = [];
    rt.onConnection((c) => states.push(c));
    rt.on('x', (p) => xs.push(p));
    rt.on('y', (p) => ys.push(p));
    await new Promise((r) => setTimeout(r, 30));
    rt.stop();
    expect(xs).toEqual([1, 3]);
    expect(ys).toEqual([2]);
    expect(opened).toBe(2); // reconnected after the stream ended
    expect(states).toEqual([true, false]);
  });
});

describe('operations', () => {
  it('the typed client has exactly one function per operation the program binds', async () => {
    const { makeApi } = await import('./api');
    const bound = (await import('./operations.json')).default as string[];
    const api = makeApi(new Runtime('t', async () => response(200, 'null')));
    expect(Object.keys(api).sort()).toEqual([...bound].sort());
  });
  it('each function calls the operation of its own name', async () => {
    const { makeApi } = await import('./api');
    const urls: string[] = [];
    const api = makeApi(new Runtime('t', async (url) => (urls.push(String(url)), response(200, 'null'))));
    for (const [name, fn] of Object.entries(api)) {
      await (fn as () => Promise<unknown>)();
      expect(urls.pop()).toBe(`/api/call/${name}`);
    }
  });
});

describe('takeToken', () => {
  it('takes the fragment, keeps it for reloads and clears it from the address', () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    } as unknown as Storage;
    let replaced = '';
    const history = { replaceState: (_s: unknown, _t: string, url: string) => (replaced = url) } as unknown as History;
    const loc = { hash: '#abc123', pathname: '/', search: '' } as Location;
    expect(takeToken(loc, storage, history)).toBe('abc123');
    expect(replaced).toBe('/');
    expect(takeToken({ ...loc, hash: '' } as Location, storage, history)).toBe('abc123');
  });
});

describe('errorText', () => {
  it.each([
    ['plain', 'plain'],
    [new Error('boom'), 'boom'],
    [42, '42'],
  ])('%s', (e, want) => expect(errorText(e)).toBe(want));
});
