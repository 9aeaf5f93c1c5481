// The ASC MHL manifests a backup leaves on its drive: the drive's check takes them for the
// program's own files, and verifying the drive against them finds a copy changed behind the
// program's back. A card that brings a history of its own has each file read compared with it.
import { createHash } from 'node:crypto';
import { readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test, expect, shoot, backedUpToOneDrive, CARD_FILES } from './fixture';

// The C4 id of the bytes, as a history's chain names each manifest: "c4" and the SHA-512 digest
// in base 58, 88 digits.
function c4(data: string): string {
  const alphabet = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
  let n = BigInt('0x' + createHash('sha512').update(data).digest('hex'));
  let out = '';
  for (let i = 0; i < 88; i++) {
    out = alphabet[Number(n % 58n)] + out;
    n /= 58n;
  }
  return 'c4' + out;
}

// A one-generation ASC MHL history of the folder `folder` on a card, listing each file (relative to
// that folder) with the xxh128 hash given: the card's files keyed by their path on the card.
function cardHistory(folder: string, hashes: Record<string, string>): Record<string, string> {
  const date = '2026-06-01T10:00:00+00:00';
  const entries = Object.entries(hashes)
    .map(
      ([path, hash]) =>
        `    <hash>\n      <path>${path}</path>\n      <xxh128 action="original" hashdate="${date}">${hash}</xxh128>\n    </hash>\n`,
    )
    .join('');
  const manifest =
    '<?xml version="1.0" encoding="UTF-8"?>\n<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">\n' +
    `  <creatorinfo>\n    <creationdate>${date}</creationdate>\n    <hostname>camera</hostname>\n` +
    '    <tool version="1">Camera</tool>\n  </creatorinfo>\n' +
    '  <processinfo>\n    <process>in-place</process>\n  </processinfo>\n' +
    `  <hashes>\n${entries}  </hashes>\n</hashlist>\n`;
  const name = `0001_${folder.split('/').pop()}_2026-06-01_100000Z.mhl`;
  const chain =
    '<?xml version="1.0" encoding="UTF-8"?>\n<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0">\n' +
    `  <hashlist sequencenr="1">\n    <path>${name}</path>\n    <c4>${c4(manifest)}</c4>\n  </hashlist>\n` +
    '</ascmhldirectory>\n';
  return { [`${folder}/ascmhl/${name}`]: manifest, [`${folder}/ascmhl/ascmhl_chain.xml`]: chain };
}

test('a drive verified against its manifests shows a copy changed since the backup', async ({ page, quorvel }) => {
  const { drive } = await backedUpToOneDrive(quorvel, 'Smith wedding', '2026-06-01');
  // The backup's generation, written in the card's folder when it ended.
  const onDrive = async () => readdir(join(drive, 'Brimstow'), { recursive: true });
  await expect.poll(async () => (await onDrive()).filter((p) => p.endsWith('.mhl'))).toHaveLength(1);
  const copies = (await onDrive()).filter((p) => p.endsWith('.JPG')).sort();
  expect(copies).toHaveLength(3);

  await quorvel.open(page);
  await page
    .getByRole('navigation')
    .getByRole('button', { name: /^Locations/ })
    .click();
  const main = page.getByRole('main');
  await expect(main.getByText('3 verified files')).toBeVisible();
  await main.getByRole('button', { name: 'Check backups on drive' }).click();
  await expect(page.getByText('All 3 backed-up files are on Main SSD', { exact: true })).toBeVisible();
  await main.getByRole('button', { name: 'Verify manifests' }).click();
  await expect(page.getByText('All 3 listed files match their manifests on Main SSD', { exact: true })).toBeVisible();

  // The first photo rewritten in place with other bytes of the same size: only a re-read finds it.
  await writeFile(join(drive, 'Brimstow', copies[0]), 'z'.repeat(500));
  await main.getByRole('button', { name: 'Verify manifests' }).click();
  await expect(
    page.getByText(`1 mismatch with the manifests on Main SSD: ${copies[0]} (content changed)`, { exact: true }),
  ).toBeVisible();
  await shoot(page, 'locations-manifests');
});

test("a card file that differs from the card's own history is shown on its panel and among the event's problems", async ({
  page,
  quorvel,
}) => {
  const drive = await quorvel.mountDrive('BACKUP');
  const location = await quorvel.call<{ id: number }>('UseDrive', drive, 'Main SSD');
  const event = await quorvel.call<{ id: number }>('CreateEvent', 'Smith wedding', '2026-06-01', 1, [location.id]);
  // The camera recorded a hash for the second photo that the card no longer gives.
  const recorded = '0123456789abcdef0123456789abcdef';
  const files = { ...CARD_FILES, ...cardHistory('DCIM/100CANON', { 'IMG_0002.JPG': recorded }) };

  await quorvel.open(page);
  const card = await quorvel.insertCard('EOS_DIGITAL', files);
  const panel = page.getByRole('dialog', { name: '💾 SD card inserted: EOS_DIGITAL', exact: true });
  await expect(panel).toBeVisible();
  await panel.getByLabel('Event', { exact: true }).selectOption({ label: 'Smith wedding (2026-06-01)' });
  await quorvel.call('StartBackup', event.id, card, true, [], false, 'Anna Berg');
  // Its copy is made all the same and fails, to be reviewed; the panel says which file differed and how.
  await expect(page.getByText('Backup finished with 1 failed copy', { exact: true })).toBeVisible();
  await expect(panel).toContainText("1 file differs from the card's own ASC MHL history:");
  const item = panel.getByRole('listitem').filter({ hasText: 'DCIM/100CANON/IMG_0002.JPG' });
  await expect(item).toHaveCount(1);
  await expect(item).toContainText(new RegExp(`xxh128 ${recorded} in the card's history, [0-9a-f]{32} read now`));
  await shoot(page, 'card-history-mismatch');

  await panel.getByRole('button', { name: 'Later' }).click();
  await page.getByRole('button', { name: 'Smith wedding' }).click();
  await expect(page.getByRole('heading', { name: 'Smith wedding', level: 1 })).toBeVisible();
  await expect(
    page
      .getByRole('main')
      .getByRole('listitem')
      .filter({
        hasText: /^EOS_DIGITAL\S*: DCIM\/100CANON\/IMG_0002\.JPG differs from the card's ASC MHL history \(xxh128 /,
      }),
  ).toHaveCount(1);
});
