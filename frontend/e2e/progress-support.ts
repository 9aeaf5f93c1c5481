// Cards slow enough to watch: an ext4 file system in a loop-mounted image, read through a throttle
// on its block device, so that a backup of a few tens of megabytes takes seconds the way a real
// card does instead of vanishing in a blink from memory.
//
// The throttle is the blkio controller's limit for the loop device; it outlives the device's use,
// so every card undoes it when it goes, and so does the test's end.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, open, readFile, rmdir, writeFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { test as base, expect } from './fixture';

const run = promisify(execFile);
const THROTTLE = '/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device';

export interface SlowCard {
  path: string; // where it is mounted, as the program lists it
  device: string; // the loop device
}

export interface SlowCards {
  // Makes a card holding these files and inserts it, read at most `bytesPerSecond` (0: no limit).
  // Returns its path once the program lists it among the inserted cards.
  insert(name: string, files: Record<string, string | Buffer>, bytesPerSecond: number): Promise<string>;
  // Pulls the card out (unmount, then remove the folder); the image stays for reinserting it.
  remove(name: string): Promise<void>;
  // Puts the same card back in, unchanged, so the program recognises it.
  reinsert(name: string, bytesPerSecond: number): Promise<string>;
  // Changes how fast the card reads from now on (0: no limit).
  throttle(name: string, bytesPerSecond: number): Promise<void>;
}

// Photos that do not compress: `count` files of `size` random bytes each.
export function photos(count: number, size: number): Record<string, Buffer> {
  const files: Record<string, Buffer> = {};
  for (let i = 1; i <= count; i++) files[`DCIM/100CANON/IMG_${String(i).padStart(4, '0')}.JPG`] = randomBytes(size);
  return files;
}

// "7:3": the device's numbers as the kernel lists them.
async function deviceNumber(device: string): Promise<string> {
  return (await readFile(`/sys/block/${basename(device)}/dev`, 'utf8')).trim();
}

async function setThrottle(device: string, bytesPerSecond: number): Promise<void> {
  await writeFile(THROTTLE, `${await deviceNumber(device)} ${Math.max(0, Math.round(bytesPerSecond))}\n`);
}

export const test = base.extend<{ slowCards: SlowCards }>({
  slowCards: async ({ quorvel }, use) => {
    base.skip(!existsSync(THROTTLE), `slow cards need the blkio controller's throttle at ${THROTTLE}`);
    const cards = new Map<string, SlowCard>();
    const mounted = new Set<string>();
    const list = async () => (await quorvel.call<{ path: string }[] | null>('MountedCards'))?.map((c) => c.path);

    const mountIn = async (name: string, bytesPerSecond: number) => {
      const card = cards.get(name)!;
      await setThrottle(card.device, bytesPerSecond);
      await mkdir(card.path);
      await run('mount', [card.device, card.path]);
      mounted.add(name);
      await expect.poll(list, { message: `the program lists the card ${name}` }).toContain(card.path);
      return card.path;
    };

    const slow: SlowCards = {
      async insert(name, files, bytesPerSecond) {
        const total = Object.values(files).reduce((n, f) => n + Buffer.byteLength(f), 0);
        const image = join(quorvel.dir, `${name}.img`);
        const fh = await open(image, 'w');
        await fh.truncate(Math.max(32 << 20, Math.ceil(total * 1.3) + (16 << 20)));
        await fh.close();
        const device = (await run('losetup', ['--find', '--show', image])).stdout.trim();
        const card = { path: join(quorvel.vols, name), device };
        cards.set(name, card);
        await run('mkfs.ext4', ['-q', '-F', '-L', name.slice(0, 16), device]);
        const staging = join(quorvel.dir, 'staging', name);
        await mkdir(staging, { recursive: true });
        await run('mount', [device, staging]);
        for (const [rel, content] of Object.entries(files)) {
          await mkdir(dirname(join(staging, rel)), { recursive: true });
          await writeFile(join(staging, rel), content);
        }
        // Unmounting drops what was just written from the page cache: the program reads the card
        // itself, through the throttle.
        await run('umount', [staging]);
        await rmdir(staging);
        return mountIn(name, bytesPerSecond);
      },
      async remove(name) {
        const card = cards.get(name)!;
        await setThrottle(card.device, 0);
        await run('umount', [card.path]).catch(() => run('umount', ['-l', card.path]));
        mounted.delete(name);
        await rmdir(card.path);
        await expect.poll(list, { message: `the program no longer lists the card ${name}` }).not.toContain(card.path);
      },
      reinsert: (name, bytesPerSecond) => mountIn(name, bytesPerSecond),
      throttle: async (name, bytesPerSecond) => setThrottle(cards.get(name)!.device, bytesPerSecond),
    };

    try {
      await use(slow);
    } finally {
      // Before the program stops: lifting the limit lets a read still under way end quickly.
      for (const [name, card] of cards) {
        await setThrottle(card.device, 0).catch(() => {});
        if (mounted.has(name)) await run('umount', ['-l', card.path]).catch(() => {});
        await run('losetup', ['-d', card.device]).catch(() => {});
      }
    }
  },
});

export { expect, shoot } from './fixture';
