// The frame around every screen: the header's figures follow the cards that come and go.
import { test, expect } from './fixture';

test('the header counts the inserted cards as they come and go', async ({ page, quorvel }) => {
  await quorvel.open(page);
  const header = page.getByRole('banner');
  await expect(header).toContainText('0 cards inserted');
  const { version } = await quorvel.call<{ version: string }>('AppInfo');
  await expect(header.getByText(version, { exact: true })).toBeVisible();

  await quorvel.insertCard('EOS_DIGITAL');
  await expect(header).toContainText('1 card inserted');
  await quorvel.insertCard('NIKON_D850');
  await expect(header).toContainText('2 cards inserted');
  await quorvel.removeCard('EOS_DIGITAL');
  await expect(header).toContainText('1 card inserted');
});
