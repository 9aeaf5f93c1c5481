// The front end's only way to the program: calling its operations by name and hearing its events,
// both through the program's loopback bridge. Every request carries the session's token.

export type Handler = (payload: unknown) => void;

// A failed call: the message is the program's own text for the user.
export class CallError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'CallError';
    this.status = status;
  }
}

type Fetch = typeof fetch;

// Takes the token from the page's fragment (where the program put it) and keeps it for reloads of
// this tab, then removes it from the address so it is not copied along with the address.
export function takeToken(loc: Location, storage: Storage | undefined, history: History | undefined): string {
  const fromHash = decodeURIComponent(loc.hash.replace(/^#/, ''));
  if (fromHash) {
    try {
      storage?.setItem('quorvel.token', fromHash);
    } catch {
      // A tab without session storage works until it is reloaded.
    }
    history?.replaceState(null, '', loc.pathname + loc.search);
    return fromHash;
  }
  try {
    return storage?.getItem('quorvel.token') ?? '';
  } catch {
    return '';
  }
}

// One event of a server-sent event stream.
export interface StreamEvent {
  name: string;
  payload: unknown;
}

// Splits a server-sent event stream into events as its text arrives in pieces of any size.
export class EventStreamParser {
  private buffer = '';

  push(text: string): StreamEvent[] {
    this.buffer += text.replace(/\r\n/g, '\n');
    const out: StreamEvent[] = [];
    let end: number;
    while ((end = this.buffer.indexOf('\n\n')) >= 0) {
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      let name = 'message';
      const data: string[] = [];
      for (const line of block.split('\n')) {
        if (line === '' || line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? '' : line.slice(colon + 1);
        if (value.startsWith(' ')) value = value.slice(1);
        if (field === 'event') name = value;
        else if (field === 'data') data.push(value);
      }
      if (data.length === 0) continue;
      let payload: unknown = null;
      try {
        payload = JSON.parse(data.join('\n'));
      } catch {
        continue;
      }
      out.push({ name, payload });
    }
    return out;
  }
}

// Whether the event stream is open. Events sent while it was down are lost, so a screen that hears
// it open again after a drop reloads what it shows.
export type ConnectionListener = (connected: boolean) => void;

export class Runtime {
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly connectionListeners = new Set<ConnectionListener>();
  private streaming = false;
  private stopped = false;

  constructor(
    private readonly token: string,
    private readonly fetchFn: Fetch = (...args) => fetch(...args),
    private readonly retryMs = 1000,
  ) {}

  private headers(): Record<string, string> {
    return { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' };
  }

  // Calls the operation with its arguments in order; resolves with its result or rejects with a
  // CallError carrying the program's message.
  async call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
    let res: Response;
    try {
      res = await this.fetchFn(`/api/call/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: this.headers(),
        body: JSON.stringify(args),
      });
    } catch (e) {
      throw new CallError(`cannot reach Quorvel: ${errorText(e)}`, 0);
    }
    const text = await res.text();
    if (res.ok) return (text === '' ? null : JSON.parse(text)) as T;
    let message = text.trim() || `${name} failed with status ${res.status}`;
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string') message = body.error;
    } catch {
      // Not JSON: the text itself says what went wrong.
    }
    throw new CallError(message, res.status);
  }

  // The JPEG thumbnail of a file of the library, or null while it has none (or the program cannot
  // be reached). The token goes in a header, which an <img> cannot send: the bytes come here and the
  // page shows them from an object URL.
  async thumbnail(fileId: number): Promise<Blob | null> {
    try {
      const res = await this.fetchFn(`/api/thumbnail/${fileId}`, {
        headers: { Authorization: `Bearer ${this.token}` },
      });
      return res.ok ? await res.blob() : null;
    } catch {
      return null;
    }
  }

  // Subscribes to an event for every delivery until the returned function is called. The first
  // subscription opens the event stream.
  on(name: string, handler: Handler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
    if (!this.streaming) {
      this.streaming = true;
      void this.stream();
    }
    return () => set!.delete(handler);
  }

  // Told true each time the event stream opens and false each time it drops.
  onConnection(listener: ConnectionListener): () => void {
    this.connectionListeners.add(listener);
    return () => this.connectionListeners.delete(listener);
  }

  private setConnected(connected: boolean): void {
    for (const l of this.connectionListeners) {
      try {
        l(connected);
      } catch (e) {
        console.error('connection listener:', e);
      }
    }
  }

  stop(): void {
    this.stopped = true;
  }

  dispatch(ev: StreamEvent): void {
    for (const h of this.handlers.get(ev.name) ?? []) {
      try {
        h(ev.payload);
      } catch (e) {
        console.error(`handler of ${ev.name}:`, e);
      }
    }
  }

  // Reads the event stream, and opens it again after a pause when it ends (the program restarted
  // its bridge, or the connection dropped).
  private async stream(): Promise<void> {
    while (!this.stopped) {
      try {
        const res = await this.fetchFn('/api/events', { headers: this.headers() });
        if (res.ok && res.body) {
          const reader = res.body.getReader();
          const decoder = new TextDecoder();
          const parser = new EventStreamParser();
          this.setConnected(true);
          for (;;) {
            const { value, done } = await reader.read();
            if (done || this.stopped) break;
            for (const ev of parser.push(decoder.decode(value, { stream: true }))) this.dispatch(ev);
          }
        }
      } catch {
        // Tried again below.
      }
      if (this.stopped) break;
      this.setConnected(false);
      await new Promise((r) => setTimeout(r, this.retryMs));
    }
  }
}

// The text shown for a failed call: a string error itself, else its message, else its text form.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}
