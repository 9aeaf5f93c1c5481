// Backups as they run: the live panel of the event page, a card's tile and its rows in the backups
// table while a slow card copies, and cancelling and retrying a backup with and without its card.
import type { Page } from '@playwright/test';
import { test, expect, shoot, photos } from './progress-support';
import type { Quorvel } from './fixture';

// 30 photos of 1 MB read at 2.5 MB/s: about twelve seconds of copying, for the page to be looked at
// while the backup runs. The first test then lets the rest go at full speed, the second cancels:
// neither waits it out. A slower card is no safer: at a megabyte a second the page's inspection
// of the card after the cancel did not find it within a minute.
const FILES = photos(30, 1_000_000);
const RATE = 2_500_000;
const LABEL = 'EOS_DIGITAL-c1'; // the first card of an event is named after its volume

async function eventWithDrive(quorvel: Quorvel): Promise<number> {
  const drive = await quorvel.mountDrive('BACKUP', 96);
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [location.id]);
  return event.id;
}

async function openEvent(page: Page, quorvel: Quorvel): Promise<void> {
  await quorvel.open(page);
  await page.getByRole('button', { name: 'Smith wedding' }).click();
  await expect(page.getByRole('heading', { name: 'Smith wedding', level: 1 })).toBeVisible();
}

const backupsTable = (page: Page) => page.getByRole('table', { name: 'Backups' });
// The rows of backups, not their detail rows: each starts with its id.
const backupRows = (page: Page) =>
  backupsTable(page)
    .getByRole('row')
    .filter({ has: page.getByRole('button', { name: /^B\d+$/ }) });
const cardTile = (page: Page) => page.getByRole('article', { name: LABEL });

test('a running backup shows its progress live, then the card is backed up and verified', async ({
  page,
  quorvel,
  slowCards,
}) => {
  const eventId = await eventWithDrive(quorvel);
  const card = await slowCards.insert('EOS_DIGITAL', FILES, RATE);
  await openEvent(page, quorvel);
  await quorvel.call('StartBackup', eventId, card, true, [], false, 'Anna Berg');

  const panel = page.getByRole('region', { name: 'Backing up' });
  await expect(panel).toBeVisible();
  await expect(panel).toContainText(`${LABEL} · `);
  // A slow card that never waits for the drive sets the pace itself.
  const limit = panel.getByText('Limited by the card', { exact: true }).first();
  await expect(limit).toBeVisible();
  await expect(limit).toHaveAttribute(
    'title',
    'The card is read nearly all the time: the card, its reader or the hub port sets the pace.',
  );
  // After three seconds of copying the time left is known.
  await expect(panel.getByText(/^(a few seconds left|\d+ s left|about \d+ min left)$/)).toBeVisible();
  await expect(panel.getByText(/^\d+%$/)).toBeVisible();
  await expect(panel).toContainText(/of 30\.0 MB · \d+\.\d MB\/s/);

  await panel.getByRole('button', { name: 'Show cards (1) ▾' }).click();
  const row = panel.getByRole('listitem').filter({ hasText: LABEL });
  await expect(row).toContainText(/\d+% · \d+\/30 files · \d+\.\d MB\/s · /);
  await expect(row).toContainText(/card \d+\.\d MB\/s/);
  await expect(row).toContainText(/Main SSD \d+% busy/);
  await expect(row.getByText(/^IMG_\d{4}\.JPG$/)).toHaveAttribute('title', /^DCIM\/100CANON\/IMG_\d{4}\.JPG$/);
  await expect(panel.getByRole('button', { name: 'Hide cards ▴' })).toBeVisible();

  await expect(cardTile(page)).toContainText('Copying…');
  await expect(cardTile(page)).toContainText(/Backing up · \d+% · /);
  const running = backupRows(page);
  await expect(running).toContainText('Copying…');
  await expect(running.getByRole('button', { name: 'Cancel' })).toBeVisible();
  // Slower still while the screens are taken and looked at (every size and scheme, which takes a
  // while on a small machine), so that the backup is still running when the eject asks.
  await slowCards.throttle('EOS_DIGITAL', 250_000);
  await shoot(page, 'event-backing-up');

  // Ejecting the card asks first, through the program's own question; the default keeps it going.
  await page.getByRole('region', { name: '💾 EOS_DIGITAL' }).getByRole('button', { name: 'Eject' }).click();
  const question = page.getByRole('dialog', { name: / is being backed up$/ });
  await expect(question.getByRole('button', { name: 'Keep backing up' })).toBeFocused();
  await shoot(page, 'eject-question');
  await question.getByRole('button', { name: 'Keep backing up' }).click();
  await expect(question).toBeHidden();
  await expect(panel).toBeVisible();

  // The rest at full speed.
  await slowCards.throttle('EOS_DIGITAL', 0);
  await expect(page.getByText('Backup finished: 30 copies verified', { exact: true })).toBeVisible({
    timeout: 120_000,
  });
  await expect(panel).toBeHidden();
  await expect(cardTile(page)).toContainText('Backed up');
  await expect(cardTile(page)).toContainText('30/30 files backed up · 30.0 MB');
  await expect(cardTile(page)).toContainText('Main SSD 30 verified');
  const done = backupRows(page);
  await expect(done).toContainText('Verified');
  await expect(done).toContainText('30/30 verified');

  // Its details, one backup at a time.
  await done.getByRole('button', { name: /^B\d+$/ }).click();
  const details = backupsTable(page).getByRole('definition');
  await expect(details.first()).toHaveText(/^B\d+ · card insertion #\d+ · locations chosen by Auto$/);
  await expect(backupsTable(page)).toContainText('30 files (30.0 MB): 30 verified (30.0 MB), 0 pending, 0 failed');
  await expect(backupsTable(page)).toContainText('· card insertion done');
  await backupsTable(page).scrollIntoViewIfNeeded();
  await shoot(page, 'event-backup-details');
  await done.getByRole('button', { name: /^B\d+$/ }).click();
  await expect(details).toHaveCount(0);
});

test('a cancelled backup is retried from its card, and asks for the card when it is out', async ({
  page,
  quorvel,
  slowCards,
}) => {
  const eventId = await eventWithDrive(quorvel);
  const card = await slowCards.insert('EOS_DIGITAL', FILES, RATE);
  await openEvent(page, quorvel);
  await quorvel.call('StartBackup', eventId, card, true, [], false, 'Anna Berg');

  const panel = page.getByRole('region', { name: 'Backing up' });
  await panel.getByRole('button', { name: /^Show cards \(1\) ▾$/ }).click();
  const row = panel.getByRole('listitem').filter({ hasText: LABEL });
  await expect(row).toContainText(/[1-9]\d*\/30 files/); // some files are safe already
  await row.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(page.getByText('Backup cancelled', { exact: true })).toBeVisible();
  await expect(panel).toBeHidden();

  const backup = backupRows(page);
  await expect(backup).toContainText('Incomplete');
  await expect(backup).toContainText(/^.*\d+\/30 verified · \d+ pending/);
  await expect(cardTile(page)).toContainText('Incomplete');
  await expect(cardTile(page)).toContainText(/\d+ copies unfinished — insert the card again/);
  const retry = backup.getByRole('button', { name: 'Retry' });
  await expect(retry).toHaveAttribute('title', 'Copy the missing files from EOS_DIGITAL again');

  // Without the card there is nothing to copy from: the retry says so and starts nothing.
  await slowCards.remove('EOS_DIGITAL');
  await expect(retry).toHaveAttribute('title', `Insert card ${LABEL} to retry`);
  await retry.click();
  await expect(page.getByRole('alert').filter({ hasText: 'Insert card' })).toHaveText(`Insert card ${LABEL} to retry`);
  await backup.getByRole('button', { name: /^B\d+$/ }).click();
  await expect(backupsTable(page)).toContainText(`Insert card ${LABEL} to copy the missing files again.`);
  await backupsTable(page).scrollIntoViewIfNeeded();
  await shoot(page, 'event-backup-retry');
  await expect(backupsTable(page).getByRole('row')).toHaveCount(3); // the header, the row, its details

  await slowCards.reinsert('EOS_DIGITAL', 0);
  // A card put back counts as new: its panel opens over the page.
  await page
    .getByRole('dialog', { name: '💾 SD card inserted: EOS_DIGITAL' })
    .getByRole('button', { name: 'Later' })
    .click();
  await expect(retry).toHaveAttribute('title', 'Copy the missing files from EOS_DIGITAL again');
  await expect(backupsTable(page)).not.toContainText('to copy the missing files again.');
  await retry.click();
  await expect(page.getByText(`Retrying ${LABEL} → Main SSD…`, { exact: true })).toBeVisible();
  await expect(page.getByText(/^Backup finished: \d+ copies verified$/)).toBeVisible({ timeout: 120_000 });
  await expect(cardTile(page)).toContainText('Backed up');
  // The retry is a new insertion: its row comes first, and the copies it made are its own.
  const rows = backupRows(page);
  await expect(rows).toHaveCount(2);
  await expect(rows.first()).toContainText('Verified');
  await expect(rows.nth(1)).toContainText('Verified');
  await expect(rows.getByRole('button', { name: 'Retry' })).toHaveCount(0);
});
