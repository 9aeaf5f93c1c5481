// A cascading backup chosen in the card panel: the card goes to the first drive alone, is said to
// be free, and the second drive's copies are made from the first drive's.
import type { Page } from '@playwright/test';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, open, readFile, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { test, expect, shoot } from './fixture';

const run = promisify(execFile);
const THROTTLE = '/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device';

async function setThrottle(device: string, bytesPerSecond: number): Promise<void> {
  const numbers = (await readFile(`/sys/block/${basename(device)}/dev`, 'utf8')).trim();
  await writeFile(THROTTLE, `${numbers} ${bytesPerSecond}\n`);
}

interface SlowDrives {
  // Mounts a new drive in the volumes folder, read at full speed until `throttle`; returns its path.
  mount(name: string): Promise<string>;
  // From now on every drive mounted here reads at most `bytesPerSecond`.
  throttle(bytesPerSecond: number): Promise<void>;
}

// Drives that read slowly: ext4 in a loop-mounted image whose block device is read through the
// blkio controller's throttle. The copies a cascade makes from its first drive read that drive
// past the cache, so they take seconds instead of vanishing in a blink from memory.
const slowTest = test.extend<{ slowDrives: SlowDrives }>({
  slowDrives: async ({ quorvel }, use) => {
    // A machine on cgroup v2 alone has no blkio throttle file, and without a slow drive the cascade
    // ends before the dialog can be looked at: the test cannot show anything there, so it says why
    // it did not run (the machines this project is tested on have the throttle, and run it).
    test.skip(!existsSync(THROTTLE), `slow drives need the blkio controller's throttle at ${THROTTLE}`);
    const made: { device: string; path: string }[] = [];
    try {
      await use({
        mount: async (name) => {
          const image = join(quorvel.dir, `${name}.img`);
          const fh = await open(image, 'w');
          await fh.truncate(64 << 20);
          await fh.close();
          const device = (await run('losetup', ['--find', '--show', image])).stdout.trim();
          const path = join(quorvel.vols, name);
          made.push({ device, path });
          await run('mkfs.ext4', ['-q', '-F', '-L', name, device]);
          await mkdir(path);
          await run('mount', [device, path]);
          return path;
        },
        throttle: async (bytesPerSecond) => {
          for (const d of made) await setThrottle(d.device, bytesPerSecond);
        },
      });
    } finally {
      // Before the program stops: lifting the limit lets a read still under way end quickly.
      for (const d of made) {
        await setThrottle(d.device, 0).catch(() => {});
        await run('umount', ['-l', d.path]).catch(() => {});
        await run('losetup', ['-d', d.device]).catch(() => {});
      }
    }
  },
});

const panel = (page: Page, card: string) =>
  page.getByRole('dialog', { name: `💾 SD card inserted: ${card}`, exact: true });

test('a card backed up as a cascade is freed, and the second drive names the first as its source', async ({
  page,
  quorvel,
}) => {
  const fast = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('FAST'), 'Main SSD');
  const slow = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('ARCHIVE'), 'Archive HDD');
  await quorvel.call('CreateEvent', 'Smith wedding', '2026-06-01', 2, [fast.id, slow.id]);
  await quorvel.open(page);
  await quorvel.insertCard('EOS_DIGITAL');
  const eos = panel(page, 'EOS_DIGITAL');
  await eos.getByLabel('Event', { exact: true }).selectOption({ label: 'Smith wedding (2026-06-01)' });
  await eos.getByLabel(/^Owner of this card/).fill('Anna Berg');
  const cascade = eos.getByRole('checkbox', { name: /Free the card sooner/ });
  // Offered with two locations chosen, and only then.
  await eos.getByRole('radio', { name: 'Choose locations' }).check();
  await expect(cascade).toBeVisible();
  await eos.getByLabel('Archive HDD', { exact: true }).uncheck();
  await expect(cascade).toHaveCount(0);
  await eos.getByLabel('Archive HDD', { exact: true }).check();
  await cascade.check();
  await shoot(page, 'card-panel-cascade');
  await eos.getByRole('button', { name: /^Back up / }).click();

  await expect(
    page.getByText(/^The card can be removed — \d+ more cop(y is|ies are) being made from Main SSD$/).first(),
  ).toBeVisible();
  await expect(page.getByText('Backup finished: 6 copies verified', { exact: true })).toBeVisible();
  const archiveRow = page.getByRole('row').filter({ hasText: 'Archive HDD' }).filter({ hasText: 'EOS_DIGITAL' });
  await expect(archiveRow).toContainText('copied from Main SSD');
  await expect(page.getByRole('row').filter({ hasText: 'copied from' })).toHaveCount(1);
  await shoot(page, 'event-cascaded');
});

slowTest(
  'the card panel still open in another window says when the cascade has freed the card',
  async ({ page, quorvel, slowDrives }) => {
    const fast = await quorvel.call<{ id: number }>('UseDrive', await slowDrives.mount('FAST'), 'Main SSD');
    const slow = await quorvel.call<{ id: number }>('UseDrive', await slowDrives.mount('ARCHIVE'), 'Archive HDD');
    await quorvel.call('CreateEvent', 'Smith wedding', '2026-06-01', 2, [fast.id, slow.id]);
    await slowDrives.throttle(256 << 10);
    await quorvel.open(page);
    const other = await page.context().newPage();
    await quorvel.open(other);
    const files: Record<string, string> = {};
    for (const n of [1, 2, 3, 4]) files[`DCIM/100CANON/IMG_000${n}.JPG`] = String(n).repeat(96 << 10);
    await quorvel.insertCard('EOS_DIGITAL', files);

    const eos = panel(page, 'EOS_DIGITAL');
    const watching = panel(other, 'EOS_DIGITAL');
    for (const dialog of [eos, watching]) {
      await dialog.getByLabel('Event', { exact: true }).selectOption({ label: 'Smith wedding (2026-06-01)' });
    }
    await eos.getByLabel(/^Owner of this card/).fill('Anna Berg');
    await eos.getByRole('checkbox', { name: /Free the card sooner/ }).check();
    await eos.getByRole('button', { name: /^Back up / }).click();

    // The panel the other window kept open is about the same card: it says so too while the
    // copies are made from the first drive, in a line of its own (not the toast shown inside it).
    const free = watching
      .getByRole('status')
      .and(
        watching.getByText(
          /^The card can be removed — \d+ more cop(y is|ies are) being made from (Main SSD|Archive HDD)$/,
        ),
      );
    await expect(free).toBeVisible();
    await shoot(other, 'card-panel-card-free');
    await expect(page.getByText('Backup finished: 8 copies verified', { exact: true })).toBeVisible();
    // It speaks of the running cascade only.
    await expect(free).toHaveCount(0);
  },
);
