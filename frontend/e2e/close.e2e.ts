// Closing an event from its page: the question about cards still in the readers, the final check
// that reads every copy back, and the confirmation, which takes a reason when problems remain.
import { readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { test, expect, shoot, type Quorvel } from './fixture';

async function backedUpEvent(quorvel: Quorvel): Promise<number> {
  const drive = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('BACKUP'), 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [drive.id]);
  const card = await quorvel.insertCard('EOS_DIGITAL');
  await quorvel.call('StartBackup', event.id, card, true, [], false, 'Anna Berg');
  await expect
    .poll(async () => (await quorvel.call<{ status: string }[]>('ListBackups', event.id)).map((b) => b.status), {
      message: 'the backup is verified',
    })
    .toEqual(['verified']);
  return event.id;
}

async function openEvent(page: Page, quorvel: Quorvel) {
  await quorvel.open(page);
  await page.getByRole('button', { name: 'Smith wedding' }).click();
  await expect(page.getByRole('heading', { name: 'Smith wedding', level: 1 })).toBeVisible();
}

const closeButton = (page: Page) => page.getByRole('button', { name: 'All cards read — Close Event' });
const finalCheck = (page: Page) => page.getByRole('region', { name: 'Close Event — final check' });
const tile = (page: Page, card: string) => page.getByRole('region', { name: `💾 ${card}`, exact: true });

test('closing asks about cards not backed up, then closes once the final check finds all good', async ({
  page,
  quorvel,
}) => {
  await backedUpEvent(quorvel);
  await quorvel.insertCard('CANON_R5');
  await quorvel.insertCard('NIKON');
  await openEvent(page, quorvel);

  // Two cards: the question names both and offers no single card to back up.
  await closeButton(page).click();
  await expect(page.getByText('CANON_R5, NIKON are inserted but not backed up. Close the event anyway?')).toBeVisible();
  await expect(page.getByRole('button', { name: /^Back up (CANON_R5|NIKON)$/ })).toHaveCount(0);
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(page.getByText(/Close the event anyway\?$/)).toHaveCount(0);

  // One card: its panel is a click away.
  await tile(page, 'CANON_R5').getByRole('button', { name: 'Eject' }).click();
  await expect(tile(page, 'CANON_R5')).toHaveCount(0);
  await closeButton(page).click();
  await expect(page.getByText('NIKON is inserted but not backed up. Close the event anyway?')).toBeVisible();
  await page.getByRole('button', { name: 'Back up NIKON', exact: true }).click();
  const panel = page.getByRole('dialog', { name: '💾 SD card inserted: NIKON' });
  await expect(panel).toBeVisible();
  await panel.getByRole('button', { name: 'Later' }).click();

  await closeButton(page).click();
  await page.getByRole('button', { name: 'Close anyway' }).click();
  const check = finalCheck(page);
  await expect(check).toContainText(
    /All good: 3 copies re-verified in \d+(\.\d)? (ms|s|min)\b[^.]*\. Every file has 1\+ verified copies\./,
  );
  await expect(check).toContainText(
    'New cards are not accepted while closing. Every copy on every connected drive is read back and compared with the original.',
  );
  const row = check.getByRole('table', { name: 'Final check' }).getByRole('row').filter({ hasText: 'EOS_DIGITAL-c1' });
  await expect(row).toContainText('3/3');
  await expect(row).toContainText('3.0 KB');
  await expect(row).toContainText('OK');
  await expect(page.getByRole('heading', { name: 'Inserted cards' })).toHaveCount(0);
  await shoot(page, 'event-final-check');

  await check.getByRole('button', { name: 'Confirm Close' }).click();
  await expect(page.getByText('Event closed', { exact: true })).toBeVisible();
  await expect(page.getByText(/^Closed .+\. This event no longer accepts backups\.$/)).toBeVisible();
  await expect(finalCheck(page)).toHaveCount(0);
  await expect(closeButton(page)).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Export CSV' })).toBeVisible();
  await expect(page.getByText(/^Closed with problems/)).toHaveCount(0);
});

test('a copy altered on the drive: the check finds it, and the event closes only with a reason', async ({
  page,
  quorvel,
}) => {
  await backedUpEvent(quorvel);
  const root = join(quorvel.vols, 'BACKUP', 'Brimstow');
  const copy = (await readdir(root, { recursive: true })).find((p) => p.endsWith('IMG_0002.JPG'));
  expect(copy, 'the copy is on the drive').toBeTruthy();
  await writeFile(join(root, copy!), 'x'.repeat(1000)); // same size, other content
  await openEvent(page, quorvel);

  await closeButton(page).click();
  const check = finalCheck(page);
  await expect(check).toContainText('Problems found (3 copies re-verified):');
  await expect(check.getByRole('listitem')).toContainText(
    /^EOS_DIGITAL-c1: 1 failed copy \(final check: hash mismatch/,
  );
  const row = check.getByRole('table', { name: 'Final check' }).getByRole('row').filter({ hasText: 'EOS_DIGITAL-c1' });
  await expect(row).toContainText('2/3');
  await expect(row).toContainText('Problem');
  await expect(check.getByRole('button', { name: 'Confirm Close' })).toHaveCount(0);

  // Back to open and once more: the failed copy is the library's now, and the check says so again.
  await check.getByRole('button', { name: 'Back to Open' }).click();
  await expect(page.getByText('Event is open again', { exact: true })).toBeVisible();
  await expect(finalCheck(page)).toHaveCount(0);
  await expect(page.getByText('Needs attention', { exact: true })).toBeVisible();
  // The card in the reader has a file to copy again now, so closing asks first.
  await closeButton(page).click();
  await expect(page.getByText('EOS_DIGITAL is inserted but not backed up. Close the event anyway?')).toBeVisible();
  await page.getByRole('button', { name: 'Close anyway' }).click();
  await expect(check).toContainText('Problems found (2 copies re-verified):');
  await check.getByRole('button', { name: 'Run check again' }).click();
  await expect(check).toContainText('Problems found (2 copies re-verified):');

  const anyway = check.getByRole('button', { name: 'Close anyway' });
  await expect(anyway).toBeDisabled();
  await check.getByLabel('Close anyway, despite the problems').check();
  await expect(anyway).toBeDisabled();
  const reason = check.getByPlaceholder('Reason (saved in the audit log)');
  await reason.fill('   ');
  await expect(anyway).toBeDisabled();
  await reason.fill('client has the files');
  await expect(anyway).toBeEnabled();
  await shoot(page, 'event-close-anyway');
  await anyway.click();

  await expect(page.getByText('Event closed', { exact: true })).toBeVisible();
  await expect(page.getByText('Closed with problems — reason: “client has the files”.', { exact: true })).toBeVisible();
  await shoot(page, 'event-closed-with-problems');
});
