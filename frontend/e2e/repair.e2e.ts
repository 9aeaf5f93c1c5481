// Repairing copies: from the Locations screen, a copy changed on one drive and one deleted from it
// are written again from the other drive's good copies, one from its row and the rest with the
// button above the table; in the close workflow, a copy the final check failed is repaired from the
// inserted card and the check runs again. The drive then holds the card's bytes again.
import { readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, shoot, CARD_FILES } from './fixture';

test('a changed and a deleted copy are repaired from the other drive', async ({ page, quorvel }) => {
  const main = await quorvel.mountDrive('BACKUP');
  const spare = await quorvel.mountDrive('SPARE');
  const a = await quorvel.call<{ id: number }>('UseDrive', main, 'Main SSD');
  const b = await quorvel.call<{ id: number }>('UseDrive', spare, 'Spare SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 2, [a.id, b.id]);
  const card = await quorvel.insertCard('EOS_DIGITAL');
  await quorvel.call('StartBackup', event.id, card, false, [a.id, b.id], false, 'Anna Berg');
  await expect
    .poll(async () => (await quorvel.call<{ state: string }>('InspectCard', event.id, card)).state)
    .toBe('full');
  // The card goes: the other drive is the only good source.
  await quorvel.removeCard('EOS_DIGITAL');

  const copies = (await readdir(join(main, 'Brimstow'), { recursive: true })).filter((p) => p.endsWith('.JPG')).sort();
  expect(copies).toHaveLength(3);
  const [changed, deleted] = copies;
  const bytes = await readFile(join(main, 'Brimstow', changed));
  bytes[Math.floor(bytes.length / 2)] ^= 0x01;
  await writeFile(join(main, 'Brimstow', changed), bytes);
  await rm(join(main, 'Brimstow', deleted));

  await quorvel.open(page);
  await page
    .getByRole('navigation')
    .getByRole('button', { name: /^Locations/ })
    .click();
  const screen = page.getByRole('main');
  const panel = screen.getByRole('region', { name: 'Main SSD', exact: true });
  await panel.getByRole('button', { name: 'Re-read every file' }).click();
  const rows = screen.getByRole('row');
  await expect(rows.filter({ hasText: 'Content changed' })).toHaveCount(1);
  await expect(rows.filter({ hasText: 'File missing' })).toHaveCount(1);
  await expect(screen.getByRole('button', { name: 'Repair all that can be repaired' })).toBeVisible();
  await shoot(page, 'locations-repair');

  // One row's own button.
  await rows
    .filter({ hasText: 'Content changed' })
    .getByRole('button', { name: `Repair ${changed}` })
    .click();
  await expect(page.getByText('Copy repaired from Spare SSD', { exact: true })).toBeVisible();
  await expect(rows.filter({ hasText: 'Content changed' })).toHaveCount(0);
  // The rest at once.
  await screen.getByRole('button', { name: 'Repair all that can be repaired' }).click();
  await expect(screen.getByText('Nothing to review.', { exact: true })).toBeVisible();

  for (const rel of [changed, deleted]) {
    const name = rel.split('/').pop()!;
    const want = Object.entries(CARD_FILES).find(([k]) => k.endsWith(name))![1];
    expect(await readFile(join(main, 'Brimstow', rel), 'utf8')).toBe(want);
  }
  // Resolved with the note, by the person who asked.
  await screen.getByLabel('Show acknowledged').check();
  await expect(rows.filter({ hasText: 'Content changed' })).toContainText('“repaired from Spare SSD”');
  await expect(rows.filter({ hasText: 'File missing' })).toContainText('“repaired from Spare SSD”');
  const entries = await quorvel.call<{ action: string }[]>('AuditLog', 'discrepancy:', 100);
  expect(entries.filter((e) => e.action === 'copy.repair')).toHaveLength(2);
});

test('the close workflow repairs a copy its final check failed from the card, and checks again', async ({
  page,
  quorvel,
}) => {
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [location.id]);
  const card = await quorvel.insertCard('EOS_DIGITAL');
  await quorvel.call('StartBackup', event.id, card, true, [], false, 'Anna Berg');
  await expect
    .poll(async () => (await quorvel.call<{ state: string }>('InspectCard', event.id, card)).state)
    .toBe('full');
  const copies = (await readdir(join(drive, 'Brimstow'), { recursive: true })).filter((p) => p.endsWith('.JPG')).sort();
  const rotted = join(drive, 'Brimstow', copies[0]);
  const bytes = await readFile(rotted);
  bytes[0] ^= 0x01;
  await writeFile(rotted, bytes);
  await quorvel.call('RequestClose', event.id);
  await quorvel.call('FinalCheck', event.id);

  await quorvel.open(page);
  await page.getByRole('button', { name: 'Smith wedding' }).click();
  const check = page.getByRole('region', { name: 'Close Event — final check' });
  await expect(check).toContainText(/EOS_DIGITAL-c1: 1 failed cop(y|ies) \(final check: hash mismatch/);
  await check.getByRole('button', { name: 'Repair and check again' }).click();
  await expect(page.getByText('Copy repaired from the card EOS_DIGITAL', { exact: true })).toBeVisible();
  await expect(check).toContainText(/All good: 3 copies re-verified/);
  await expect(check.getByRole('button', { name: 'Confirm Close' })).toBeVisible();
  expect(await readFile(rotted, 'utf8')).toBe(CARD_FILES['DCIM/100CANON/' + copies[0].split('/').pop()]);
});
