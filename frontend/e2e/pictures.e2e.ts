// A card's pictures on the event page: the strip on its tile opens the grid of its files, each
// with whether it is backed up. The test card's files are no real photos, so each is a plain tile.
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, shoot, backedUpToOneDrive } from './fixture';

test('a card tile’s strip opens the grid of its pictures with each file’s state', async ({ page, quorvel }) => {
  await backedUpToOneDrive(quorvel, 'Smith wedding', '2026-06-01');
  await quorvel.open(page);
  await page.getByRole('main').getByText('Smith wedding', { exact: true }).first().click();
  await expect(page.getByRole('heading', { level: 1, name: 'Smith wedding' })).toBeVisible();

  const strip = page.getByRole('button', { name: /^Show the pictures of EOS_DIGITAL/ });
  await expect(strip).toBeVisible();
  await strip.click();
  const grid = page.getByRole('dialog', { name: /^Pictures of EOS_DIGITAL/ });
  await expect(grid).toBeVisible();
  const items = grid.getByRole('list', { name: /^Pictures of/ }).getByRole('listitem');
  await expect(items).toHaveCount(3);
  for (const name of ['IMG_0001.JPG', 'IMG_0002.JPG', 'IMG_0003.JPG']) {
    const item = items.filter({ hasText: name });
    await expect(item).toContainText('Backed up');
    await expect(item).toContainText('1 verified copy');
  }
  await shoot(page, 'card-pictures');
  await grid.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(grid).toBeHidden();
});

// Real pictures: JPEGs the browser draws, backed up; the thumbnails made from the verified copy
// come to the tile's strip and the grid once the pass after the backup has made them.
test('the thumbnails of a backed-up card’s photos come to its strip and its grid', async ({ page, quorvel }) => {
  // Drawn on a blank page: the program's page opens once the card is backed up, as in the test above.
  await page.goto('about:blank');
  const colours = ['#c01c28', '#1b8553', '#1c71d8'];
  const jpegs: Buffer[] = [];
  for (const colour of colours) {
    const url = await page.evaluate((fill) => {
      const c = document.createElement('canvas');
      c.width = 640;
      c.height = 480;
      const g = c.getContext('2d')!;
      g.fillStyle = fill;
      g.fillRect(0, 0, 640, 480);
      g.fillStyle = '#ffffff';
      g.fillRect(220, 140, 200, 200);
      return c.toDataURL('image/jpeg', 0.9);
    }, colour);
    jpegs.push(Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  }
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Jones portraits', '2026-05-10', 1, [location.id]);
  const files: Record<string, string> = {};
  jpegs.forEach((_, i) => (files[`DCIM/100CANON/IMG_000${i + 1}.JPG`] = 'x'));
  files['DCIM/100CANON/MVI_0004.MP4'] = 'clip';
  const card = await quorvel.insertCard('EOS_DIGITAL', files);
  for (const [i, bytes] of jpegs.entries()) await writeFile(join(card, `DCIM/100CANON/IMG_000${i + 1}.JPG`), bytes);
  await quorvel.call('StartBackup', event.id, card, true, [], false, 'Anna Berg');
  await expect
    .poll(async () => (await quorvel.call<{ state: string }>('InspectCard', event.id, card)).state)
    .toBe('full');

  await quorvel.open(page);
  await page.getByRole('main').getByText('Jones portraits', { exact: true }).first().click();
  const strip = page.getByRole('button', { name: /^Show the pictures of EOS_DIGITAL/ });
  await expect(strip.locator('img')).toHaveCount(3, { timeout: 30_000 });
  await strip.click();
  const grid = page.getByRole('dialog', { name: /^Pictures of EOS_DIGITAL/ });
  for (let i = 1; i <= 3; i++) await expect(grid.getByRole('img', { name: `IMG_000${i}.JPG` })).toBeVisible();
  // The clip has no picture: a plain tile named by its kind.
  await expect(grid.getByRole('listitem').filter({ hasText: 'MVI_0004.MP4' })).toContainText('MP4');
  await shoot(page, 'card-pictures-thumbnails');
});
