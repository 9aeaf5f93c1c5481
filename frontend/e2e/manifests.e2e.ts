// The ASC MHL manifests a backup leaves on its drive: the drive's check takes them for the
// program's own files, and verifying the drive against them finds a copy changed behind the
// program's back.
import { readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, shoot, backedUpToOneDrive } from './fixture';

test('a drive verified against its manifests shows a copy changed since the backup', async ({ page, quorvel }) => {
  const { drive } = await backedUpToOneDrive(quorvel, 'Smith wedding', '2026-06-01');
  // The backup's generation, written in the card's folder when it ended.
  const onDrive = async () => readdir(join(drive, 'Brimstow'), { recursive: true });
  await expect.poll(async () => (await onDrive()).filter((p) => p.endsWith('.mhl'))).toHaveLength(1);
  const copies = (await onDrive()).filter((p) => p.endsWith('.JPG')).sort();
  expect(copies).toHaveLength(3);

  await quorvel.open(page);
  await page.getByRole('navigation').getByRole('button', { name: /^Locations/ }).click();
  const main = page.getByRole('main');
  await expect(main.getByText('3 verified files')).toBeVisible();
  await main.getByRole('button', { name: 'Check backups on drive' }).click();
  await expect(page.getByText('All 3 backed-up files are on Main SSD', { exact: true })).toBeVisible();
  await main.getByRole('button', { name: 'Verify manifests' }).click();
  await expect(page.getByText('All 3 listed files match their manifests on Main SSD', { exact: true })).toBeVisible();

  // The first photo rewritten in place with other bytes of the same size: only a re-read finds it.
  await writeFile(join(drive, 'Brimstow', copies[0]), 'z'.repeat(500));
  await main.getByRole('button', { name: 'Verify manifests' }).click();
  await expect(
    page.getByText(`1 mismatch with the manifests on Main SSD: ${copies[0]} (content changed)`, { exact: true }),
  ).toBeVisible();
  await shoot(page, 'locations-manifests');
});
