// A card's pictures on the event page: the strip on its tile opens the grid of its files, each
// with whether it is backed up. The test card's files are no real photos, so each is a plain tile.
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
