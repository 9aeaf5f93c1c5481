// A cascading backup chosen in the card panel: the card goes to the first drive alone, is said to
// be free, and the second drive's copies are made from the first drive's.
import type { Page } from '@playwright/test';
import { test, expect, shoot } from './fixture';

const panel = (page: Page, card: string) =>
  page.getByRole('dialog', { name: `💾 SD card inserted: ${card}`, exact: true });

test('a card backed up as a cascade is freed, and the second drive names the first as its source', async ({
  page,
  quorvel,
}) => {
  const fast = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('FAST'), 'Main SSD');
  const slow = await quorvel.call<{ id: number }>('UseDrive', await quorvel.mountDrive('ARCHIVE'), 'Archive HDD');
  await quorvel.call('CreateEvent', 'Smith wedding', '2026-06-01', 2, [fast.id, slow.id]);
  await quorvel.open(page);
  await quorvel.insertCard('EOS_DIGITAL');
  const eos = panel(page, 'EOS_DIGITAL');
  await eos.getByLabel('Event', { exact: true }).selectOption({ label: 'Smith wedding (2026-06-01)' });
  await eos.getByLabel(/^Owner of this card/).fill('Anna Berg');
  const cascade = eos.getByRole('checkbox', { name: /Free the card sooner/ });
  // Offered with two locations chosen, and only then.
  await eos.getByRole('radio', { name: 'Choose locations' }).check();
  await expect(cascade).toBeVisible();
  await eos.getByLabel('Archive HDD', { exact: true }).uncheck();
  await expect(cascade).toHaveCount(0);
  await eos.getByLabel('Archive HDD', { exact: true }).check();
  await cascade.check();
  await shoot(page, 'card-panel-cascade');
  await eos.getByRole('button', { name: /^Back up / }).click();

  await expect(
    page.getByText(/^The card can be removed — \d+ more cop(y is|ies are) being made from Main SSD$/).first(),
  ).toBeVisible();
  await expect(page.getByText('Backup finished: 6 copies verified', { exact: true })).toBeVisible();
  const archiveRow = page.getByRole('row').filter({ hasText: 'Archive HDD' }).filter({ hasText: 'EOS_DIGITAL' });
  await expect(archiveRow).toContainText('copied from Main SSD');
  await expect(page.getByRole('row').filter({ hasText: 'copied from' })).toHaveCount(1);
  await shoot(page, 'event-cascaded');
});
