// The audit log: the chain's verdict, and narrowing the log to one entity from its link.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { test, expect, shoot } from './fixture';

test('the audit log shows an intact chain and narrows to the entity whose link is clicked', async ({
  page,
  quorvel,
}) => {
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [location.id]);
  const entity = `event:${event.id}`;

  await quorvel.open(page);
  await page.getByRole('navigation').getByRole('button', { name: 'Audit log' }).click();
  const main = page.getByRole('main');
  await expect(
    main.getByText('Audit chain intact: no entry has been changed or removed.', { exact: true }),
  ).toBeVisible();
  const rows = main.getByRole('table').getByRole('row');
  // The example events, the location and the new event all have their entries.
  await expect(rows.filter({ hasText: `location:${location.id}` }).first()).toBeVisible();
  await expect(rows.filter({ hasText: 'event:1' }).first()).toBeVisible();
  await shoot(page, 'audit');

  const mine = rows.filter({ hasText: entity }).filter({ hasText: 'event.create' });
  await expect(mine).toContainText('Smith wedding');
  // Long details are cut until clicked.
  const details = mine.getByTitle('Click to show everything');
  await details.click();
  await expect(mine.getByTitle('Click to collapse')).toBeVisible();
  await mine.getByRole('button', { name: entity, exact: true }).click();
  await expect(main.getByPlaceholder('Filter by entity, e.g. event:3')).toHaveValue(entity);
  await expect(rows.filter({ hasText: `location:${location.id}` })).toHaveCount(0);
  await expect(rows.filter({ hasText: 'event:1' })).toHaveCount(0);
  await expect(mine).toBeVisible();
  await expect(
    main.getByText('Audit chain intact: no entry has been changed or removed.', { exact: true }),
  ).toBeVisible();
});

// Entries deleted from the library behind the program's back: the next change finds that the head
// kept beside the library is gone from the chain, and the screen shows the break until a person
// acknowledges it with a note.
test('a truncated chain is shown as broken until the break is acknowledged with a note', async ({ page, quorvel }) => {
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  await quorvel.call('CreateEvent', 'Before', '2026-06-01', 1, [location.id]);
  const { dataDir } = await quorvel.call<{ dataDir: string }>('AppInfo');
  execFileSync('sqlite3', [
    join(dataDir, 'brimstow.db'),
    '.timeout 10000',
    'DROP TRIGGER audit_log_no_delete; DELETE FROM audit_log WHERE seq > (SELECT max(seq) FROM audit_log) - 2;',
  ]);
  const last = Number(execFileSync('sqlite3', [join(dataDir, 'brimstow.db'), 'SELECT max(seq) FROM audit_log;']));
  await quorvel.call('CreateEvent', 'After', '2026-06-02', 1, [location.id]);

  await quorvel.open(page);
  await page.getByRole('navigation').getByRole('button', { name: 'Audit log' }).click();
  const main = page.getByRole('main');
  const broken = `Audit chain broken: audit chain broken: entries after seq ${last} are missing`;
  await expect(main.getByText(broken, { exact: true })).toBeVisible();
  await main.getByRole('button', { name: 'Acknowledge break…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Acknowledge the break of the audit chain' });
  const confirm = dialog.getByRole('button', { name: 'Acknowledge break', exact: true });
  await expect(confirm).toBeDisabled();
  await expect(dialog.getByLabel('Note (saved in the audit log)')).toBeFocused();
  await expect(confirm).toHaveAccessibleDescription('Write a note to acknowledge the break');
  await shoot(page, 'audit-acknowledge-break');
  await dialog.getByLabel('Note (saved in the audit log)').fill('library restored from a copy');
  await confirm.click();
  await expect(dialog).toHaveCount(0);
  await expect(
    main.getByText('Audit chain intact: no entry has been changed or removed.', { exact: true }),
  ).toBeVisible();
  await expect(main.getByRole('button', { name: 'Acknowledge break…' })).toHaveCount(0);
  const entry = main.getByRole('table').getByRole('row').filter({ hasText: 'audit.break_acknowledged' });
  await expect(entry).toContainText('library restored from a copy');
});
