// The end-to-end fixture: per test, the built program in serve mode with folders of its own (library,
// log, volumes folder) and a fixed token, real drives and cards made of tmpfs mounts, and the page
// opened at the address the program prints. Everything is undone after the test: the program gets
// SIGTERM and must end cleanly, every mount under the test's folder is detached, the folder goes.
import { test as base, expect, type Page } from '@playwright/test';
import AxeBuilder from '@axe-core/playwright';
import { spawn, execFile, type ChildProcess } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, rmdir, writeFile } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const BIN = resolve(process.env.QUORVEL_BIN || '../build/quorvel');
const SHOTS = resolve(process.env.QUORVEL_E2E_SHOTS || '../build/artifacts/ui');
const TOKEN = 'e2e-token-5f1c';

// Three small photos: 3,000 bytes in all, shown as 3.0 KB.
export const CARD_FILES: Record<string, string> = {
  'DCIM/100CANON/IMG_0001.JPG': 'a'.repeat(500),
  'DCIM/100CANON/IMG_0002.JPG': 'b'.repeat(1000),
  'DCIM/100CANON/IMG_0003.JPG': 'c'.repeat(1500),
};

export interface Quorvel {
  dir: string;
  vols: string;
  url: string;
  token: string;
  // Opens the page and waits until it listens to the program's events, so that nothing the test
  // does afterwards goes unheard.
  open(page: Page): Promise<void>;
  reload(page: Page): Promise<void>;
  // A bound operation called directly, for setting up what the path under test is not about.
  call<T = unknown>(op: string, ...args: unknown[]): Promise<T>;
  // A drive: a tmpfs mounted straight in the volumes folder. Returns its path.
  mountDrive(name: string, sizeMiB?: number): Promise<string>;
  // A card: a tmpfs filled elsewhere and moved into the volumes folder whole, as a card reader
  // makes it appear. Returns its path once the program lists it among the inserted cards.
  insertCard(name: string, files?: Record<string, string>): Promise<string>;
  // As the desktop does it: unmount, then remove the folder it was mounted on.
  removeCard(name: string): Promise<void>;
  log(): string;
}

function isRoot(): boolean {
  return process.getuid?.() === 0;
}

async function mounts(under: string): Promise<string[]> {
  const text = await readFile('/proc/self/mountinfo', 'utf8');
  return text
    .split('\n')
    .map((line) => line.split(' ')[4] ?? '')
    .map((p) => p.replace(/\\(\d{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8))))
    .filter((p) => p.startsWith(under + '/'));
}

class Program {
  private child: ChildProcess;
  private output = '';
  private exited: Promise<{ code: number | null; signal: string | null }>;
  url = '';

  constructor(
    bin: string,
    private readonly dir: string,
  ) {
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (v === undefined || /^(XDG_|QUORVEL_)/.test(k) || k === 'DISPLAY' || k === 'WAYLAND_DISPLAY') continue;
      env[k] = v;
    }
    Object.assign(env, {
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_STATE_HOME: join(dir, 'state'),
      QUORVEL_VOLUMES_DIR: join(dir, 'vols'),
      QUORVEL_TOKEN: TOKEN,
    });
    this.child = spawn(bin, ['--serve', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((done) => this.child.on('exit', (code, signal) => done({ code, signal })));
    this.child.stdout!.on('data', (d) => (this.output += d));
    this.child.stderr!.on('data', (d) => (this.output += d));
  }

  // The first line of standard output says where it serves.
  async started(): Promise<string> {
    const deadline = Date.now() + 120_000;
    while (Date.now() < deadline) {
      const m = /^Quorvel is serving (http:\/\/127\.0\.0\.1:\d+\/#(\S+))$/m.exec(this.output);
      if (m) return (this.url = m[1]);
      if (this.child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`the program did not start serving:\n${this.output}`);
  }

  // SIGTERM, then the exit status; a program that hangs or crashes on the way out fails the test.
  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = new Promise<null>((r) => setTimeout(() => r(null), 120_000));
    const end = await Promise.race([this.exited, timer]);
    if (!end) {
      this.child.kill('SIGKILL');
      throw new Error(`the program did not end within 120 s of SIGTERM:\n${this.output}`);
    }
    if (end.code !== 0) {
      throw new Error(`the program ended with ${end.signal ?? 'status ' + end.code} on SIGTERM:\n${this.output}`);
    }
  }

  text(): string {
    return this.output;
  }

  log(): string {
    try {
      return readFileSync(join(this.dir, 'state/Brimstow/brimstow.log'), 'utf8');
    } catch {
      return '';
    }
  }
}

export const test = base.extend<{ quorvel: Quorvel }>({
  quorvel: async ({}, use, testInfo) => {
    test.skip(!isRoot(), 'mounting test drives and cards needs root');
    expect(existsSync(BIN), `the program is built at ${BIN}`).toBe(true);
    const dir = await mkdtemp(join(tmpdir(), 'quorvel-e2e-'));
    const vols = join(dir, 'vols');
    for (const sub of ['config', 'state', 'vols', 'staging']) await mkdir(join(dir, sub));
    const program = new Program(BIN, dir);
    let failure: unknown = null;
    try {
      const url = await program.started();
      const origin = new URL(url).origin;
      const connections = () => program.log().split('front end connected').length - 1;
      // Exceptions the page does not catch are faults, whatever the test looks at.
      const pageErrors: string[] = [];
      const watched = new WeakSet<Page>();
      const waitForPage = async (page: Page, load: () => Promise<unknown>) => {
        if (!watched.has(page)) {
          watched.add(page);
          page.on('pageerror', (e) => pageErrors.push(e.stack ?? e.message));
        }
        const before = connections();
        await load();
        await expect(page.getByRole('banner')).toContainText('Quorvel');
        await expect.poll(connections, { message: 'the page listens to the event stream' }).toBeGreaterThan(before);
        // The header counts the cards once the page has taken in those inserted before it opened:
        // a card inserted from then on is new to it and opens its panel.
        await expect(page.getByTestId('card-count')).toBeVisible();
      };
      const mount = async (path: string, sizeMiB: number) => {
        await mkdir(path, { recursive: true });
        await run('mount', ['-t', 'tmpfs', '-o', `size=${sizeMiB}m`, 'tmpfs', path]);
      };
      const q: Quorvel = {
        dir,
        vols,
        url,
        token: TOKEN,
        open: (page) => waitForPage(page, () => page.goto(url)),
        reload: (page) => waitForPage(page, () => page.reload()),
        async call<T>(op: string, ...args: unknown[]): Promise<T> {
          const res = await fetch(`${origin}/api/call/${op}`, {
            method: 'POST',
            headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
            body: JSON.stringify(args),
          });
          const body = await res.text();
          if (res.status !== 200) throw new Error(`${op}(${JSON.stringify(args)}) answered ${res.status}: ${body}`);
          return JSON.parse(body) as T;
        },
        async mountDrive(name, sizeMiB = 16) {
          const path = join(vols, name);
          await mount(path, sizeMiB);
          return path;
        },
        async insertCard(name, files = CARD_FILES) {
          const staging = join(dir, 'staging', name);
          await mount(staging, 16);
          for (const [rel, content] of Object.entries(files)) {
            await mkdir(dirname(join(staging, rel)), { recursive: true });
            await writeFile(join(staging, rel), content);
          }
          const path = join(vols, name);
          await mkdir(path);
          await run('mount', ['--move', staging, path]);
          await rmdir(staging);
          // The program looks at the volumes folder once a second: the card is in when it lists it.
          await expect
            .poll(async () => (await q.call<{ path: string }[] | null>('MountedCards'))?.map((c) => c.path), {
              message: `the program lists the card ${name}`,
            })
            .toContain(path);
          return path;
        },
        async removeCard(name) {
          const path = join(vols, name);
          await run('umount', [path]).catch(() => run('umount', ['-l', path]));
          await rmdir(path);
        },
        log: () => program.log(),
      };
      await use(q);
      // Checked before the program stops: the page may rightly complain once it is gone.
      if (testInfo.status === testInfo.expectedStatus) {
        expect(pageErrors, 'uncaught errors on the page').toEqual([]);
      }
    } catch (e) {
      failure = e;
    } finally {
      try {
        await program.stop();
      } catch (e) {
        failure ??= e;
      }
      if (testInfo.status !== testInfo.expectedStatus || failure) {
        await testInfo.attach('program output', { body: program.text() });
        await testInfo.attach('log', { body: program.log() });
      }
      // Deepest first, detached so that a busy file system cannot keep the folder.
      for (const m of (await mounts(dir)).sort((a, b) => b.length - a.length)) {
        await run('umount', ['-l', m]).catch(() => {});
      }
      await rm(dir, { recursive: true, force: true });
    }
    if (failure) throw failure;
  },
});

export { expect };

export interface BackedUpCard {
  drive: string; // the drive's path
  location: number;
  event: number;
  card: string; // the card's path
}

// The card of CARD_FILES (EOS_DIGITAL) backed up by Anna Berg to one drive (BACKUP, used as
// "Main SSD"), in a new event of one copy; returns once the card shows as fully backed up.
export async function backedUpToOneDrive(quorvel: Quorvel, eventName: string, date: string): Promise<BackedUpCard> {
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', eventName, date, 1, [location.id]);
  const card = await quorvel.insertCard('EOS_DIGITAL');
  await quorvel.call('StartBackup', event.id, card, true, [], false, 'Anna Berg');
  await expect
    .poll(async () => (await quorvel.call<{ state: string }>('InspectCard', event.id, card)).state)
    .toBe('full');
  return { drive, location: location.id, event: event.id, card };
}

// The window sizes every screen is looked at in: a small laptop's, a common desktop's and a full
// HD screen's.
const SIZES = [
  { width: 900, height: 700 },
  { width: 1440, height: 900 },
  { width: 1920, height: 1080 },
] as const;

// What an accessibility check must never find: serious and critical violations, and headings that
// skip a level. The rule for names that contain the visible label is still marked experimental by
// axe, so it is asked for by name.
const AXE_FAILS = new Set(['serious', 'critical']);
const AXE_ALWAYS = new Set(['heading-order']);

async function accessibilityProblems(page: Page): Promise<string[]> {
  const result = await new AxeBuilder({ page })
    .options({ rules: { 'label-content-name-mismatch': { enabled: true } } })
    .analyze();
  return result.violations
    .filter((v) => AXE_FAILS.has(v.impact ?? '') || AXE_ALWAYS.has(v.id))
    .map(
      (v) =>
        `${v.id} (${v.impact}): ${v.help}\n` +
        v.nodes.map((n) => `    ${n.target.join(' ')}: ${n.failureSummary?.replace(/\n/g, ' ')}`).join('\n'),
    );
}

// The names of the elements of a role that the browser's accessibility tree holds, as a screen
// reader gets them: what is inert behind a modal dialog is left out.
export async function accessibleNames(page: Page, role: string): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored && n.role?.value === role).map((n) => String(n.name?.value ?? ''));
  } finally {
    await cdp.detach();
  }
}

// Toasts that lie over a control or a dialog: each as "toast text over control text". Toasts
// have a place of their own, so the list must be empty whatever the window's size.
async function coveredByToasts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    // What of an element can be seen: its box cut to every scrolling box around it. A control
    // scrolled out of its box, or behind a modal dialog (inert), is not covered by anything.
    const visible = (el: HTMLElement) => {
      const r = el.getBoundingClientRect();
      let { left, top, right, bottom } = r;
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (getComputedStyle(p).overflow === 'visible') continue;
        const c = p.getBoundingClientRect();
        left = Math.max(left, c.left);
        top = Math.max(top, c.top);
        right = Math.min(right, c.right);
        bottom = Math.min(bottom, c.bottom);
      }
      return { left, top, right, bottom };
    };
    const boxes = (sel: string) =>
      [...document.querySelectorAll<HTMLElement>(sel)]
        .filter((el) => el.getClientRects().length > 0 && !el.closest('[inert]'))
        .map((el) => ({ el, r: visible(el) }))
        .filter(({ r }) => r.right > r.left && r.bottom > r.top);
    const toasts = boxes('.toast');
    const targets = boxes('button, input, select, textarea, a[href], [role="dialog"]').filter(
      (t) => !t.el.closest('.toast'),
    );
    const out: string[] = [];
    for (const t of toasts) {
      for (const c of targets) {
        if (c.el.contains(t.el)) continue; // a toast inside a dialog's own area
        const overlap = t.r.left < c.r.right && c.r.left < t.r.right && t.r.top < c.r.bottom && c.r.top < t.r.bottom;
        if (overlap)
          out.push(`${t.el.textContent?.trim()} over ${c.el.tagName} ${c.el.textContent?.trim().slice(0, 40)}`);
      }
    }
    return out;
  });
}

// The screen as it is now, in the light and the dark scheme at each window size:
// <name>-<width>x<height>-<scheme>.png in the screenshot folder, for a person to look at; and an
// accessibility check of it in both schemes, which fails the test on any serious violation, and on
// a toast over a control. Once per screen or dialog, not per step, to keep the run short.
export async function shoot(page: Page, name: string): Promise<void> {
  await mkdir(SHOTS, { recursive: true });
  const viewport = page.viewportSize();
  const problems: string[] = [];
  try {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const colorScheme of ['light', 'dark'] as const) {
        await page.emulateMedia({ colorScheme });
        const file = `${name}-${size.width}x${size.height}-${colorScheme}.png`;
        await page.screenshot({ path: join(SHOTS, file), animations: 'disabled' });
        if (colorScheme === 'light')
          for (const c of await coveredByToasts(page)) problems.push(`${size.width}px: ${c}`);
        // Contrast and names do not depend on the size: checked once per scheme.
        if (size === SIZES[0]) {
          for (const p of await accessibilityProblems(page)) problems.push(`${colorScheme}: ${p}`);
        }
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
    if (viewport) await page.setViewportSize(viewport);
  }
  expect(problems, `accessibility and toasts of ${name}`).toEqual([]);
}
