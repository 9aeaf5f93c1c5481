// Maintenance along the user's paths: freeing space on a drive (with the last-copy protection and a
// removal that leaves files behind), exporting a closed event's report through the save dialog,
// deleting an event by typing its name, and giving a card another owner.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import { promisify } from 'node:util';
import type { Page } from '@playwright/test';
import { test, expect, shoot, type Quorvel } from './fixture';

const run = promisify(execFile);

interface Setup {
  eventId: number;
  drives: string[]; // mount points, in the order of the labels given
  locationIds: number[];
  card: string; // the card's path, still inserted
}

// An event backed up from one card to every drive named, closed unless told otherwise. Owners are
// kept: every event made here has the owner folder layout.
async function backedUp(quorvel: Quorvel, labels: string[], close = true, owner = 'Anna Berg'): Promise<Setup> {
  const drives: string[] = [];
  const ids: number[] = [];
  for (const [i, label] of labels.entries()) {
    const drive = await quorvel.mountDrive(`DRIVE${i + 1}`);
    drives.push(drive);
    ids.push((await quorvel.call<{ id: number }>('UseDrive', drive, label)).id);
  }
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, ids);
  const card = await quorvel.insertCard('EOS_DIGITAL');
  await quorvel.call('StartBackup', event.id, card, true, [], false, owner);
  await expect
    .poll(async () => (await quorvel.call<{ state: string }>('InspectCard', event.id, card)).state)
    .toBe('full');
  // Every copy is recorded verified a moment before the run itself ends; a final check in that moment
  // rightly finds "copies are still running".
  await expect
    .poll(async () => (await quorvel.call<{ running: boolean }[]>('ListBackups', event.id)).some((b) => b.running), {
      message: 'the backup has ended',
    })
    .toBe(false);
  if (close) {
    await quorvel.call('RequestClose', event.id);
    await quorvel.call('FinalCheck', event.id);
    await quorvel.call('ConfirmClose', event.id, false, '');
  }
  return { eventId: event.id, drives, locationIds: ids, card };
}

async function photosOn(drive: string): Promise<string[]> {
  const all = await readdir(join(drive, 'Brimstow'), { recursive: true });
  return all.filter((p) => p.endsWith('.JPG')).sort();
}

async function openEvent(page: Page, quorvel: Quorvel, name: string) {
  await quorvel.open(page);
  await page.getByRole('main').getByText(name, { exact: true }).first().click();
  await expect(page.getByRole('heading', { level: 1, name })).toBeVisible();
}

test('freeing space deletes the only copy of a backup only once the drive’s label is typed', async ({
  page,
  quorvel,
}) => {
  const { drives } = await backedUp(quorvel, ['Main SSD']);
  expect(await photosOn(drives[0])).toHaveLength(3);
  // A drive that is not connected has nothing to free.
  await quorvel.call('UseDrive', await quorvel.mountDrive('SPARE'), 'Spare HDD');
  await quorvel.removeCard('SPARE');

  await quorvel.open(page);
  await page.getByRole('navigation').getByRole('button', { name: 'Locations', exact: true }).click();
  await expect(
    page.getByRole('region', { name: 'Spare HDD' }).getByRole('button', { name: 'Free up space…' }),
  ).toBeDisabled();
  const panel = page.getByRole('region', { name: 'Main SSD' });
  await panel.getByRole('button', { name: 'Free up space…' }).click();

  const dialog = page.getByRole('dialog', { name: 'Free up space on Main SSD' });
  await expect(dialog.getByText('Only backups of closed events can be removed.', { exact: false })).toBeVisible();
  await expect(
    dialog.getByText('Suggested: backups whose files are all verified on another location (0 B).'),
  ).toBeVisible();
  const row = dialog.getByRole('row').filter({ hasText: 'B1' });
  await expect(row).toContainText('Smith wedding');
  await expect(row).toContainText('(2026-06-01)');
  await expect(row).toContainText('Only copy');
  await expect(row).toContainText('all files exist only here');
  // The only copies are not suggested: nothing is ticked at first.
  const pick = dialog.getByRole('checkbox', { name: 'B1' });
  await expect(pick).not.toBeChecked();
  await expect(dialog.getByText('0 selected · 0 B')).toBeVisible();
  await expect(dialog.getByRole('button', { name: /^Delete 0 backups/ })).toBeDisabled();

  await pick.check();
  await expect(dialog.getByText('1 selected · 3.0 KB')).toBeVisible();
  await expect(
    dialog.getByText(
      '3 files in your selection have no verified copy anywhere else. Deleting them here loses them for good unless you have another backup outside this app.',
    ),
  ).toBeVisible();
  const remove = dialog.getByRole('button', { name: 'Delete 1 backup (3.0 KB)' });
  const typed = dialog.getByLabel('Type Main SSD to delete them anyway');
  await expect(typed).toHaveAttribute('placeholder', 'Main SSD');
  await expect(remove).toBeDisabled();
  for (const wrong of ['main ssd', 'Main', 'Main  SSD']) {
    await typed.fill(wrong);
    await expect(remove).toBeDisabled();
  }
  await typed.fill('Main SSD');
  await dialog.getByLabel('Reason (optional, saved with the backups and in the audit log)').fill('delivered to client');
  await expect(remove).toBeEnabled();
  await shoot(page, 'maintenance-free-space');

  await remove.click();
  await expect(page.getByText('Freed 3.0 KB on Main SSD: 1 backup removed', { exact: true })).toBeVisible();
  await expect(dialog).toBeHidden();
  expect(await photosOn(drives[0])).toEqual([]);
  await expect(panel.getByText('0 verified files')).toBeVisible();
  // The record of what went stays, with the reason.
  const audit = await quorvel.call<{ action: string; payload: string }[]>('AuditLog', 'backup:1', 10);
  expect(audit.find((a) => a.action === 'backup.remove')?.payload).toContain('delivered to client');

  // Nothing is left to remove.
  await panel.getByRole('button', { name: 'Free up space…' }).click();
  await expect(dialog.getByText('Nothing to remove: no closed event has backups on this drive.')).toBeVisible();
  await dialog.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(dialog).toBeHidden();
});

test('a removal that leaves files behind lists them, keeps the dialog and can be tried again', async ({
  page,
  quorvel,
}) => {
  const { drives } = await backedUp(quorvel, ['Main SSD', 'Archive HDD']);
  // The first drive turns read-only: its files cannot be deleted. (A read-only mount inside the
  // drive would not do: nothing is removed through another mount at all.)
  await run('mount', ['-o', 'remount,ro', drives[0]]);

  await quorvel.open(page);
  await page.getByRole('navigation').getByRole('button', { name: 'Locations', exact: true }).click();
  await page.getByRole('region', { name: 'Main SSD' }).getByRole('button', { name: 'Free up space…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Free up space on Main SSD' });
  // Verified on the other drive too: suggested, ticked, and no label to type.
  await expect(dialog.getByRole('row').filter({ hasText: 'Safe' })).toContainText('also on Archive HDD');
  await expect(dialog.getByRole('checkbox')).toBeChecked();
  await expect(
    dialog.getByText('Suggested: backups whose files are all verified on another location (3.0 KB).'),
  ).toBeVisible();
  await expect(dialog.getByText(/to delete them anyway/)).toHaveCount(0);
  await dialog.getByRole('button', { name: 'Select none' }).click();
  await expect(dialog.getByRole('checkbox')).not.toBeChecked();
  await dialog.getByRole('button', { name: 'select whole event' }).click();
  await expect(dialog.getByRole('checkbox')).toBeChecked();

  await dialog.getByRole('button', { name: 'Delete 1 backup (3.0 KB)' }).click();
  await expect(page.getByText('Freed 0 B — some files could not be deleted', { exact: true })).toBeVisible();
  const banner = dialog.getByRole('alert').filter({ hasText: 'Some files could not be deleted:' });
  await expect(banner).toContainText('IMG_0001.JPG');
  await expect(banner).toContainText('read-only file system');
  // The plan was loaded again: the backup is still there and still chosen.
  await expect(dialog.getByRole('checkbox')).toBeChecked();
  await shoot(page, 'maintenance-free-space-errors');

  await run('mount', ['-o', 'remount,rw', drives[0]]);
  await dialog.getByRole('button', { name: 'Delete 1 backup (3.0 KB)' }).click();
  await expect(page.getByText('Freed 3.0 KB on Main SSD: 1 backup removed', { exact: true })).toBeVisible();
  await expect(dialog).toBeHidden();
  expect(await photosOn(drives[0])).toEqual([]);
  expect(await photosOn(drives[1])).toHaveLength(3);
});

test('a closed event’s report is exported as CSV and PDF through the save dialog; an open one offers no export', async ({
  page,
  quorvel,
}) => {
  const { locationIds } = await backedUp(quorvel, ['Main SSD']);
  await quorvel.call('CreateEvent', 'Jones portraits', '2026-05-10', 1, locationIds);

  await openEvent(page, quorvel, 'Jones portraits');
  await expect(page.getByRole('button', { name: 'Delete event…' })).toBeVisible();
  await expect(page.getByRole('button', { name: /^Export/ })).toHaveCount(0);
  await page.getByRole('button', { name: '← Events' }).click();

  await page.getByRole('main').getByText('Smith wedding', { exact: true }).first().click();
  await expect(page.getByRole('button', { name: 'Export JSON' })).toBeVisible();
  await page.getByRole('button', { name: 'Export CSV' }).click();

  // The program asks for the file through the page: walk to the test's folder and save there.
  const save = page.getByRole('dialog', { name: 'Export event report' });
  const fileName = save.getByLabel('File name');
  await expect(fileName).toHaveValue('2026-06-01_Smith-wedding.csv');
  await expect(fileName).toBeFocused();
  const where = save.getByRole('navigation', { name: 'Folder' });
  const folders = save.getByRole('list', { name: 'Folders' });
  // The first save starts at home; without a name there is nothing to save, and the dialog says why.
  await expect(where).toHaveAttribute('data-path', process.env.HOME || '/');
  await fileName.fill('');
  await expect(save.getByRole('button', { name: 'Save', exact: true })).toBeDisabled();
  await expect(save.getByText('Enter a file name to save.')).toBeVisible();
  await fileName.fill('2026-06-01_Smith-wedding.csv');
  await shoot(page, 'save-dialog');
  const saveInTestFolder = async () => {
    // From the file system's root along the folders; the path bar shows where the dialog is.
    await where.getByRole('button', { name: 'File system' }).click();
    await expect(where).toHaveAttribute('data-path', '/');
    let at = '';
    for (const part of quorvel.dir.split('/').filter(Boolean)) {
      await folders.getByRole('button', { name: part, exact: true }).click();
      at += `/${part}`;
      await expect(where).toHaveAttribute('data-path', at);
    }
    await save.getByRole('button', { name: 'Save', exact: true }).click();
  };
  await saveInTestFolder();

  const path = join(quorvel.dir, '2026-06-01_Smith-wedding.csv');
  await expect(page.getByText(`Report saved to ${path}`, { exact: true })).toBeVisible();
  const csv = (await readFile(path, 'utf8')).split('\n');
  // The audit chain's head at the export closes every row.
  expect(csv[0]).toBe('card,owner,path,size,hash,Main SSD,auditSeq,auditHash');
  expect(csv.filter((l) => l.includes('DCIM/100CANON/IMG_'))).toHaveLength(3);
  expect(csv[1]).toMatch(/^EOS_DIGITAL-c\d+,Anna Berg,DCIM\/100CANON\/IMG_0001.JPG,500,\S+,verified,\d+,[0-9a-f]{64}$/);

  // The client's PDF, through the same dialog.
  await page.getByRole('button', { name: 'Export PDF' }).click();
  await expect(save.getByLabel('File name')).toHaveValue('2026-06-01_Smith-wedding.pdf');
  await saveInTestFolder();
  const pdfPath = join(quorvel.dir, '2026-06-01_Smith-wedding.pdf');
  await expect(page.getByText(`Report saved to ${pdfPath}`, { exact: true })).toBeVisible();
  expect((await readFile(pdfPath)).subarray(0, 5).toString('latin1')).toBe('%PDF-');

  // The next save starts where the last one went; a cancelled dialog saves nothing and says
  // nothing, and gives focus back to the button that opened it.
  const exportJson = page.getByRole('button', { name: 'Export JSON' });
  await exportJson.click();
  await expect(where).toHaveAttribute('data-path', quorvel.dir);
  await save.getByRole('button', { name: 'Cancel', exact: true }).click();
  await expect(save).toBeHidden();
  await expect(exportJson).toBeEnabled();
  await expect(exportJson).toBeFocused();
  await expect(page.getByText(/^Report saved to .*\.json$/)).toHaveCount(0);
});

test('an event is deleted only when its name is typed exactly; the files on the drive stay', async ({
  page,
  quorvel,
}) => {
  const { drives } = await backedUp(quorvel, ['Main SSD'], false);
  await openEvent(page, quorvel, 'Smith wedding');
  await page.getByRole('button', { name: 'Delete event…' }).click();

  const dialog = page.getByRole('dialog', { name: 'Delete “Smith wedding”?' });
  await expect(
    dialog.getByText('This removes the event and all of its backup records: 1 card, 1 backup, 3 files (3 copies).', {
      exact: true,
    }),
  ).toBeVisible();
  await expect(dialog.getByText('Files already on your drives are not deleted.', { exact: false })).toBeVisible();
  const name = dialog.getByLabel('Type the event name to confirm');
  await expect(name).toHaveAttribute('placeholder', 'Smith wedding');
  await expect(name).toBeFocused();
  const remove = dialog.getByRole('button', { name: 'Delete event' });
  await expect(remove).toHaveAccessibleDescription('Type the event name to delete it');
  for (const wrong of ['', 'smith wedding', 'Smith Wedding', 'Smith  wedding', 'Smith']) {
    await name.fill(wrong);
    await expect(remove).toBeDisabled();
  }
  await expect(remove).toHaveAccessibleDescription('The name typed is not the event name');
  await name.fill('  Smith wedding ');
  await dialog.getByLabel('Reason (optional, saved in the audit log)').fill('test event');
  await expect(remove).toBeEnabled();
  await shoot(page, 'maintenance-delete-event');

  await remove.click();
  await expect(page.getByText('Event “Smith wedding” deleted', { exact: true })).toBeVisible();
  await expect(page.getByRole('heading', { level: 1, name: 'Events' })).toBeVisible();
  await expect(page.getByRole('main').getByText('Smith wedding', { exact: true })).toHaveCount(0);
  expect(await photosOn(drives[0])).toHaveLength(3);
  const audit = await quorvel.call<{ action: string; payload: string }[]>('AuditLog', '', 20);
  expect(audit.find((a) => a.action === 'event.delete')?.payload).toContain('"reason":"test event"');
});

test('a card’s new owner moves its folder on the drive', async ({ page, quorvel }) => {
  const { drives, card } = await backedUp(quorvel, ['Main SSD'], false);
  const before = await photosOn(drives[0]);
  expect(before[0]).toMatch(/\/raw\/Anna-Berg\/EOS_DIGITAL-c\d+\/DCIM\//);
  const label = basename(dirname(dirname(dirname(before[0]))));
  // Out of the reader, the card shows on its card tile only.
  await quorvel.removeCard(basename(card));

  await openEvent(page, quorvel, 'Smith wedding');
  const tile = page.getByRole('article', { name: label });
  await expect(tile).toContainText('Owner: Anna Berg');
  await tile.getByRole('button', { name: 'Change…' }).click();
  const field = tile.getByLabel(`Owner of ${label}`);
  await expect(field).toHaveValue('Anna Berg');
  await expect(field).toHaveAttribute('placeholder', 'Owner');
  await expect(tile.locator('datalist option[value="Anna Berg"]')).toHaveCount(1);
  await expect(
    tile.getByText("Moves the card's folder to raw/<owner>/ on every drive. All of them must be connected."),
  ).toBeVisible();
  const save = tile.getByRole('button', { name: 'Save', exact: true });
  await expect(save).toBeDisabled();
  await expect(save).toHaveAccessibleDescription('This is the owner already');
  await field.fill('   ');
  await expect(save).toBeDisabled();
  await expect(save).toHaveAccessibleDescription('Enter the new owner');
  await field.fill('Ben Carter');
  await expect(save).toBeEnabled();
  await shoot(page, 'maintenance-owner');

  await save.click();
  await expect(
    page.getByText(`${label} now belongs to Ben Carter; its folders were moved`, { exact: true }),
  ).toBeVisible();
  await expect(tile).toContainText('Owner: Ben Carter');
  await expect(tile.getByRole('button', { name: 'Change…' })).toBeVisible();
  const after = await photosOn(drives[0]);
  expect(after).toEqual(before.map((p) => p.replace('/raw/Anna-Berg/', '/raw/Ben-Carter/')));
  // The emptied owner folder went with it.
  const raw = join(drives[0], 'Brimstow', before[0].split('/raw/')[0], 'raw');
  expect(existsSync(join(raw, 'Ben-Carter'))).toBe(true);
  expect(existsSync(join(raw, 'Anna-Berg'))).toBe(false);
});
