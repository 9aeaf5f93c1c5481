// The event page: the cards in the readers with what their inspection found, the one banner that
// says how safe the event is, the cards and backups made, and the event's drives.
import type { Page } from '@playwright/test';
import { test, expect, shoot, type Quorvel } from './fixture';

async function setUp(quorvel: Quorvel) {
  const main = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('BACKUP'), 'Main SSD');
  const spare = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('SPARE'), 'Spare HDD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [main.id]);
  return { eventId: event.id, spareId: spare.id };
}

async function openEvent(page: Page, quorvel: Quorvel) {
  await quorvel.open(page);
  await page.getByRole('button', { name: 'Smith wedding' }).click();
  await expect(page.getByRole('heading', { name: 'Smith wedding', level: 1 })).toBeVisible();
}

const tile = (page: Page, card: string) => page.getByRole('region', { name: `💾 ${card}`, exact: true });

test('inserted cards are read against the event; the banner follows them until all is backed up', async ({
  page,
  quorvel,
}) => {
  const { eventId } = await setUp(quorvel);
  const eos = await quorvel.insertCard('EOS_DIGITAL');
  await quorvel.insertCard('NIKON', { 'DCIM/100NIKON/DSC_0001.NEF': 'n'.repeat(2000) });
  await openEvent(page, quorvel);

  await expect(page.getByText('Event date: 2026-06-01 · 1 copy required per file')).toBeVisible();
  await expect(page.getByText('2 inserted cards are not backed up yet.', { exact: true })).toBeVisible();
  await expect(tile(page, 'EOS_DIGITAL')).toContainText('Not backed up yet');
  await expect(tile(page, 'EOS_DIGITAL')).toContainText('3 files · 3.0 KB on a 16.8 MB card');
  await expect(tile(page, 'EOS_DIGITAL')).toContainText('3 files (3.0 KB) to back up');
  await expect(tile(page, 'EOS_DIGITAL')).toContainText('New card');
  await expect(page.getByText('No cards backed up yet.')).toBeVisible();
  await expect(page.getByText('No backups yet.')).toBeVisible();
  const close = page.getByRole('button', { name: 'All cards read — Close Event' });
  await expect(close).toBeDisabled();
  await expect(close).toHaveAccessibleDescription('No card backed up yet');
  await shoot(page, 'event-inserted');

  // "Back up" opens the card's own panel; the person chooses there.
  await tile(page, 'EOS_DIGITAL').getByRole('button', { name: 'Back up 3.0 KB' }).click();
  const cardPanel = page.getByRole('dialog', { name: '💾 SD card inserted: EOS_DIGITAL' });
  await expect(cardPanel).toBeVisible();
  await cardPanel.getByRole('button', { name: 'Later' }).click();

  await quorvel.call('StartBackup', eventId, eos, true, [], false, 'Anna Berg');
  await expect(page.getByText('Backup finished: 3 copies verified', { exact: true })).toBeVisible();
  await expect(tile(page, 'EOS_DIGITAL')).toContainText('Already backed up');
  await expect(tile(page, 'EOS_DIGITAL')).toContainText('Owner: Anna Berg · Label in this event: EOS_DIGITAL-c1');
  // Nothing left to back up: no button to back it up.
  await expect(tile(page, 'EOS_DIGITAL').getByRole('button', { name: /^Back up/ })).toHaveCount(0);
  await expect(page.getByText('NIKON is inserted but not backed up yet.', { exact: true })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Cards (1)' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Backups (1)' })).toBeVisible();

  await tile(page, 'EOS_DIGITAL').getByRole('button', { name: 'Check' }).click();
  await expect(page.getByText('EOS_DIGITAL: Already backed up', { exact: true })).toBeVisible();

  // The card out of the reader: the last word is that every card is safe.
  await tile(page, 'NIKON').getByRole('button', { name: 'Eject' }).click();
  await expect(page.getByText('NIKON ejected — safe to remove', { exact: true })).toBeVisible();
  await expect(tile(page, 'NIKON')).toHaveCount(0);
  await expect(page.getByText('All cards backed up and verified.', { exact: true })).toBeVisible();
  await shoot(page, 'event-page');
});

test('a location joins the event from the choice under its drives', async ({ page, quorvel }) => {
  await setUp(quorvel);
  await openEvent(page, quorvel);

  const drives = page.getByRole('region', { name: 'Main SSD' });
  await expect(drives).toContainText('Online');
  await expect(drives).toContainText(/free of 16\.8 MB/);
  await expect(drives).toContainText('0 files verified here');
  await expect(page.getByText('No camera card inserted.')).toBeVisible();

  const choice = page.getByLabel('Add another location to this event');
  const add = page.getByRole('button', { name: 'Add', exact: true });
  await expect(add).toBeDisabled();
  await choice.selectOption({ label: 'Spare HDD' });
  await add.click();
  await expect(page.getByRole('region', { name: 'Spare HDD' })).toContainText('Online');
  // Every location is in the event now: nothing is left to offer.
  await expect(choice).toHaveCount(0);
});
