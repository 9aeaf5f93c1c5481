// The Locations screen: checking a drive that lost a copy or whose copy changed, reviewing the
// difference and acknowledging it.
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, shoot, backedUpToOneDrive, type BackedUpCard, type Quorvel } from './fixture';

// A card backed up to one drive, and the check the program makes of a drive once it sees it online
// over: a copy changed before that check ends would be found by it rather than by the test's own.
async function backedUpAndChecked(quorvel: Quorvel, eventName: string, date: string): Promise<BackedUpCard> {
  const backedUp = await backedUpToOneDrive(quorvel, eventName, date);
  await expect
    .poll(async () => {
      const entries = await quorvel.call<{ action: string }[]>('AuditLog', `location:${backedUp.location}`, 100);
      return entries.map((e) => e.action);
    })
    .toContain('location.check');
  return backedUp;
}

test('a copy deleted from a drive is found by its check, reviewed and acknowledged with a note', async ({
  page,
  quorvel,
}) => {
  // A card backed up to the drive, then one of its copies deleted behind the program's back.
  const { drive } = await backedUpAndChecked(quorvel, 'Smith wedding', '2026-06-01');
  const copies = (await readdir(join(drive, 'Brimstow'), { recursive: true })).filter((p) => p.endsWith('.JPG'));
  expect(copies).toHaveLength(3);
  const gone = copies.sort()[0];
  await rm(join(drive, 'Brimstow', gone));

  await quorvel.open(page);
  const nav = page.getByRole('navigation');
  await nav.getByRole('button', { name: /^Locations/ }).click();
  const main = page.getByRole('main');
  await expect(main.getByText('3 verified files')).toBeVisible();
  await expect(main.getByText('Nothing to review.', { exact: true })).toBeVisible();
  await shoot(page, 'locations');

  await main.getByRole('button', { name: 'Check backups on drive' }).click();
  await expect(page.getByText('1 difference to review on Main SSD', { exact: true })).toBeVisible();
  // The header counts the difference until it is acknowledged.
  await expect(nav.getByRole('button', { name: /^Locations/ })).toHaveText(/^Locations\D*1$/);
  const row = main.getByRole('row').filter({ hasText: 'File missing' });
  await expect(row).toHaveCount(1);
  await expect(row).toContainText('Main SSD');
  await expect(row).toContainText('Smith wedding');
  // Shown relative to the location's folder on the drive.
  await expect(row).toContainText(gone);
  await expect(row).not.toContainText(drive);
  await shoot(page, 'locations-difference');

  await row.getByPlaceholder('Note (optional)').fill('Deleted by hand while testing');
  await row.getByRole('button', { name: /^Acknowledge/ }).click();
  await expect(main.getByText('Nothing to review.', { exact: true })).toBeVisible();
  await expect(nav.getByRole('button', { name: 'Locations', exact: true })).toBeVisible();

  await main.getByLabel('Show acknowledged').check();
  const acked = main.getByRole('row').filter({ hasText: 'File missing' });
  await expect(acked).toContainText(/Acknowledged by .+: “Deleted by hand while testing”/);
  await expect(acked.getByRole('button', { name: /^Acknowledge/ })).toHaveCount(0);
});

test('a copy whose content changed on the drive is found only by re-reading every file', async ({ page, quorvel }) => {
  const { drive } = await backedUpAndChecked(quorvel, 'Lee portraits', '2026-06-02');
  // One byte of one copy changes, its size does not: bit rot as the drive would show it.
  const copies = (await readdir(join(drive, 'Brimstow'), { recursive: true })).filter((p) => p.endsWith('.JPG'));
  const rotted = join(drive, 'Brimstow', copies.sort()[0]);
  const bytes = await readFile(rotted);
  bytes[Math.floor(bytes.length / 2)] ^= 0x01;
  await writeFile(rotted, bytes);

  await quorvel.open(page);
  await page
    .getByRole('navigation')
    .getByRole('button', { name: /^Locations/ })
    .click();
  const main = page.getByRole('main');
  await main.getByRole('button', { name: 'Check backups on drive' }).click();
  await expect(page.getByText('All 3 backed-up files are on Main SSD', { exact: true })).toBeVisible();

  await main.getByRole('button', { name: 'Re-read every file' }).click();
  await expect(page.getByText('1 difference to review on Main SSD', { exact: true })).toBeVisible();
  const row = main.getByRole('row').filter({ hasText: 'Content changed' });
  await expect(row).toHaveCount(1);
  await expect(row).toContainText(/expected [0-9a-f]{32}, found [0-9a-f]{32}/);
  await expect(main.getByRole('button', { name: 'Re-read every file' })).toBeEnabled();
  await shoot(page, 'locations-content-changed');
});

test('a folder location is chosen through the folder dialog, which starts in the volumes folder', async ({
  page,
  quorvel,
}) => {
  const drive = await quorvel.mountDrive('WORK');
  await mkdir(join(drive, 'Edits'));
  await quorvel.open(page);
  await page
    .getByRole('navigation')
    .getByRole('button', { name: /^Locations/ })
    .click();
  const add = page.getByRole('main').getByRole('button', { name: '+ Add drive location' });
  await add.click();
  const dialog = page.getByRole('dialog', { name: 'Add a backup location' });
  const choose = dialog.getByRole('button', { name: 'Choose folder…' });
  await choose.click();

  const chooser = page.getByRole('dialog', { name: 'Choose a backup folder' });
  const where = chooser.getByRole('navigation', { name: 'Folder' });
  await expect(where).toHaveAttribute('data-path', quorvel.vols);
  const folders = chooser.getByRole('list', { name: 'Folders' });
  // Focus starts on the first folder.
  await expect(folders.getByRole('button', { name: 'WORK', exact: true })).toBeFocused();
  await shoot(page, 'folder-dialog');
  await folders.getByRole('button', { name: 'WORK', exact: true }).click();
  await folders.getByRole('button', { name: 'Edits', exact: true }).click();
  await expect(where).toHaveAttribute('data-path', join(drive, 'Edits'));
  // The path bar goes back up a step.
  await where.getByRole('button', { name: 'WORK', exact: true }).click();
  await expect(where).toHaveAttribute('data-path', drive);
  await folders.getByRole('button', { name: 'Edits', exact: true }).click();
  await chooser.getByRole('button', { name: 'Choose', exact: true }).click();

  await expect(chooser).toBeHidden();
  await expect(dialog.getByTestId('chosen-folder')).toHaveText(join(drive, 'Edits'));
  await expect(dialog.getByLabel('Label', { exact: true })).toHaveValue('WORK / Edits');
  await shoot(page, 'add-location-folder');
  await dialog.getByRole('button', { name: 'Add folder' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByRole('main').getByRole('heading', { name: 'WORK / Edits' })).toBeVisible();
  // The dialog gives focus back to the button that opened it.
  await expect(add).toBeFocused();
});
