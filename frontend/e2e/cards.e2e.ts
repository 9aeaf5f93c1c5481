// Cards: the panel that opens when a card arrives, backing a card up from it, and a card pulled out
// while its panel is open.
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { test, expect, accessibleNames, shoot, CARD_FILES, type Quorvel } from './fixture';

// A drive location and an event that backs up to it, as the new-event dialog would have made them.
async function eventWithDrive(quorvel: Quorvel): Promise<{ eventId: number; locationId: number }> {
  const path = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', path, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [location.id]);
  return { eventId: event.id, locationId: location.id };
}

const panel = (page: Page, card: string) =>
  page.getByRole('dialog', { name: `💾 SD card inserted: ${card}`, exact: true });

test('a card inserted while the page is open opens its panel once; one inserted before does not', async ({
  page,
  quorvel,
}) => {
  const { locationId } = await eventWithDrive(quorvel);
  // Named to sort before the cards inserted later: a card wrongly taken for new would win.
  await quorvel.insertCard('CANON_OLD');
  await quorvel.open(page);
  await expect(page.getByRole('banner')).toContainText('1 card inserted');
  await expect(page.getByRole('dialog')).toHaveCount(0);

  await quorvel.insertCard('EOS_DIGITAL');
  const eos = panel(page, 'EOS_DIGITAL');
  await expect(eos).toBeVisible();
  await expect(eos).toContainText('Not backed up yet');
  await expect(eos).toContainText('3 files · 3.0 KB');
  await expect(page.getByRole('dialog')).toHaveCount(1);
  // Focus on the panel's first field, and the page behind it out of reach.
  await expect(eos.getByLabel('Event', { exact: true })).toBeFocused();
  expect(await accessibleNames(page, 'button')).not.toContain('+ New Event Backup');
  await shoot(page, 'card-panel');
  await eos.getByRole('button', { name: 'Later' }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0);

  // A change of the library refreshes everything; the card put off stays put off.
  await quorvel.call('CreateEvent', 'Jones party', '2026-06-02', 1, [locationId]);
  await expect(page.getByRole('main').getByText('Jones party')).toBeVisible();
  await expect(page.getByRole('dialog')).toHaveCount(0);

  // The next new card is the one that opens, not either of those seen already.
  await quorvel.insertCard('NIKON_D850');
  await expect(panel(page, 'NIKON_D850')).toBeVisible();
  await expect(page.getByRole('banner')).toContainText('3 cards inserted');
});

test('a card backed up in Auto is copied and verified on the drive, under its owner', async ({ page, quorvel }) => {
  await eventWithDrive(quorvel);
  await quorvel.open(page);
  await quorvel.insertCard('EOS_DIGITAL');
  const eos = panel(page, 'EOS_DIGITAL');
  // The example events are open too: the card goes to ours.
  await eos.getByLabel('Event', { exact: true }).selectOption({ label: 'Smith wedding (2026-06-01)' });
  await expect(eos.getByRole('radio', { name: 'Auto' })).toBeChecked();
  await expect(eos.getByText('Auto uses every connected location with enough free space (SSDs first).')).toBeVisible();
  await expect(eos.getByRole('row').filter({ hasText: 'Main SSD' })).toContainText('Space OK');

  const backUp = eos.getByRole('button', { name: /^Back up / });
  await expect(backUp).toHaveText('Back up 3.0 KB');
  // Why it waits stands beside it, and the field it waits for is marked.
  await expect(backUp).toBeDisabled();
  await expect(backUp).toHaveAccessibleDescription("Enter the card's owner first");
  await expect(eos.getByText("Enter the card's owner first", { exact: true })).toBeVisible();
  const owner = eos.getByLabel(/^Owner of this card/);
  await expect(owner).toHaveAttribute('aria-invalid', 'true');
  await owner.fill('Anna Berg');
  await expect(backUp).toBeEnabled();
  await expect(owner).not.toHaveAttribute('aria-invalid', 'true');
  await expect(eos.getByText("Enter the card's owner first", { exact: true })).toHaveCount(0);
  // Off until chosen once; the choice is then the library's default for the next card.
  const twice = eos.getByLabel('Read the card twice to catch reader errors (slower)');
  await expect(twice).not.toBeChecked();
  await twice.check();
  await shoot(page, 'card-panel-ready');
  await backUp.click();

  await expect(page.getByText(/^Backing up .+…$/)).toBeVisible();
  await expect(eos).toBeHidden();
  await expect(page.getByRole('heading', { name: 'Smith wedding' })).toBeVisible();
  await expect(page.getByText('Backup finished: 3 copies verified', { exact: true })).toBeVisible();
  await shoot(page, 'event-backed-up');

  const root = join(quorvel.vols, 'BACKUP', 'Brimstow');
  const copies: Record<string, string> = {};
  for (const rel of await readdir(root, { recursive: true })) {
    if (rel.endsWith('.JPG')) copies[rel] = await readFile(join(root, rel), 'utf8');
  }
  // Every photo once and whole, in the card's folder under its owner: <event>/raw/Anna-Berg/<card>/DCIM/…
  const onCard = Object.entries(copies).map(([rel, content]) => [
    rel.replace(/^[^/]+\/raw\/Anna-Berg\/[^/]+\//, ''),
    content,
  ]);
  expect(Object.fromEntries(onCard)).toEqual(CARD_FILES);
  const events = await quorvel.call<{ id: number; name: string }[]>('ListEvents');
  const smith = events.find((e) => e.name === 'Smith wedding');
  const card = join(quorvel.vols, 'EOS_DIGITAL');
  expect((await quorvel.call<{ readTwice: boolean }>('InspectCard', smith?.id, card)).readTwice).toBe(true);
});

test('a card pulled out while its panel is open closes the panel, and counts as new when it is back', async ({
  page,
  quorvel,
}) => {
  await eventWithDrive(quorvel);
  await quorvel.open(page);
  await quorvel.insertCard('EOS_DIGITAL');
  await expect(panel(page, 'EOS_DIGITAL')).toBeVisible();

  await quorvel.removeCard('EOS_DIGITAL');
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await expect(page.getByRole('banner')).toContainText('0 cards inserted');

  await quorvel.insertCard('EOS_DIGITAL');
  await expect(panel(page, 'EOS_DIGITAL')).toBeVisible();
});
