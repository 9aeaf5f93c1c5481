// The audit log: the chain's verdict, and narrowing the log to one entity from its link.
import { test, expect, shoot } from './fixture';

test('the audit log shows an intact chain and narrows to the entity whose link is clicked', async ({ page, quorvel }) => {
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [location.id]);
  const entity = `event:${event.id}`;

  await quorvel.open(page);
  await page.getByRole('navigation').getByRole('button', { name: 'Audit log' }).click();
  const main = page.getByRole('main');
  await expect(main.getByText('Audit chain intact: no entry has been changed or removed.', { exact: true })).toBeVisible();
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
  await expect(main.getByText('Audit chain intact: no entry has been changed or removed.', { exact: true })).toBeVisible();
});
