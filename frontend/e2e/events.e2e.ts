// The event list and the new-event dialog: creating an event with a drive added on the way, and
// finding events again by name, status and view.
import { mkdir } from 'node:fs/promises';
import { test, expect, accessibleNames, shoot, type Quorvel } from './fixture';

interface Location {
  id: number;
  label: string;
}
interface Event {
  id: number;
  name: string;
  date: string;
  minCopies: number;
  locationIds: number[] | null;
}

async function driveLocation(quorvel: Quorvel, label: string): Promise<Location> {
  const path = await quorvel.mountDrive('BACKUP');
  return quorvel.call<Location>('UseDrive', path, label);
}

test('a drive added from the new-event dialog receives the event created there', async ({ page, quorvel }) => {
  await quorvel.mountDrive('BACKUP');
  await quorvel.open(page);
  const newEvent = page.getByRole('button', { name: '+ New Event Backup' });
  await newEvent.click();
  const dialog = page.getByRole('dialog', { name: 'New event', exact: true });
  await expect(dialog.getByText('No backup drives yet. Add one below.')).toBeVisible();
  await expect(dialog.getByLabel('Name', { exact: true })).toBeFocused();
  // The page behind the dialog is out of reach, for the keyboard and for a screen reader alike.
  await expect.poll(() => accessibleNames(page, 'button')).toContain('Create event');
  expect(await accessibleNames(page, 'button')).not.toContain('+ New Event Backup');
  expect(await accessibleNames(page, 'button')).not.toContain('Locations');
  // Until the dialog has what it needs, its button says what it waits for, and the field is marked.
  await expect(dialog.getByText("Enter the event's name", { exact: true })).toBeVisible();
  await expect(dialog.getByLabel('Name', { exact: true })).toHaveAttribute('aria-invalid', 'true');
  await expect(dialog.getByLabel('Copies required per file')).toHaveValue('2');
  await shoot(page, 'new-event');

  await dialog.getByRole('button', { name: '+ Add drive location' }).click();
  const add = page.getByRole('dialog', { name: 'Add a backup location' });
  const label = add.getByPlaceholder('e.g. Main SSD');
  await expect(label).toHaveValue('BACKUP');
  await label.fill('Main SSD');
  await shoot(page, 'add-location');
  await add.getByRole('button', { name: 'Use this drive' }).click();
  // The toast shows inside the dialog that is open now, where it covers none of its controls.
  await expect(dialog.getByText('Location "Main SSD" added', { exact: true })).toBeVisible();
  await expect(add).toBeHidden();
  // Closing the dialog over it gives the new-event dialog back its focus and its controls.
  await expect(dialog.getByRole('button', { name: '+ Add drive location' })).toBeFocused();

  // The new drive is online when the dialog first sees it, so it is ticked.
  await expect(dialog.getByRole('checkbox', { name: /Main SSD/ })).toBeChecked();
  const create = dialog.getByRole('button', { name: 'Create event' });
  await expect(create).toBeDisabled();
  await expect(create).toHaveAccessibleDescription("Enter the event's name");
  await dialog.getByLabel('Name', { exact: true }).fill('Anna & Ben — Wedding');
  await expect(create).toHaveAccessibleDescription("Choose the event's date");
  await dialog.getByLabel('Event Date').fill('2026-06-20');
  await expect(dialog.getByText('1 drive selected for 2 copies: add or select another drive.')).toBeVisible();
  await dialog.getByLabel('Copies required per file').fill('1');
  await expect(dialog.getByText(/drive selected for/)).toBeHidden();
  await create.click();

  await expect(
    page.getByText('Event "Anna & Ben — Wedding" created. Insert a card to back it up.', { exact: true }),
  ).toBeVisible();
  await expect(dialog).toBeHidden();
  expect(await accessibleNames(page, 'button')).toContain('Locations');
  await expect(page.getByRole('heading', { name: 'Anna & Ben — Wedding' })).toBeVisible();
  await shoot(page, 'event');

  const [location] = await quorvel.call<Location[]>('ListLocations');
  const event = (await quorvel.call<Event[]>('ListEvents')).find((e) => e.name === 'Anna & Ben — Wedding');
  expect(event).toMatchObject({ date: '2026-06-20', minCopies: 1, locationIds: [location.id] });
});

test('events are found by name ignoring accents, by status, and the list view stays after a reload', async ({
  page,
  quorvel,
}) => {
  // Beside the two example events of a new library: an open event with an accent, and one closing.
  const location = await driveLocation(quorvel, 'Main SSD');
  await quorvel.call('CreateEvent', 'Café Lumière', '2026-05-01', 1, [location.id]);
  const gala = await quorvel.call<Event>('CreateEvent', 'Harbour Gala', '2026-05-02', 1, [location.id]);
  await quorvel.call('RequestClose', gala.id);
  await quorvel.open(page);

  const main = page.getByRole('main');
  const status = main.getByRole('group', { name: 'Status' });
  const filter = (name: string) => status.getByRole('button', { name: new RegExp(`^${name}\\b`) });
  const counts = async (all: number, open: number, closing: number, closed: number) => {
    for (const [name, n] of [
      ['All', all],
      ['Open', open],
      ['Closing', closing],
      ['Closed', closed],
    ] as const) {
      await expect(filter(name)).toHaveText(new RegExp(`^${name}\\D*${n}\\D*$`));
    }
  };
  const cafe = main.getByText('Café Lumière');
  const harbour = main.getByText('Harbour Gala');
  await expect(cafe).toBeVisible();
  await counts(4, 3, 1, 0);
  await shoot(page, 'events');

  const search = main.getByLabel('Search events by name');
  // In NFD "Café" starts with "cafe" anyway: the grave accent inside "Lumière" is the real test.
  await search.fill('cafe lumiere');
  await expect(cafe).toBeVisible();
  await expect(harbour).toBeHidden();
  await expect(main.getByText(/\(example\)/)).toHaveCount(0);
  await counts(1, 1, 0, 0);

  // A search and a status that leave nothing, then the way back to everything.
  await filter('Closing').click();
  await expect(main.getByText('No closing events matching “cafe lumiere”.', { exact: true })).toBeVisible();
  await main.getByRole('button', { name: 'Show all events' }).click();
  await expect(search).toHaveValue('');
  await expect(filter('All')).toHaveAttribute('aria-pressed', 'true');
  await expect(harbour).toBeVisible();
  await expect(cafe).toBeVisible();

  await filter('Closing').click();
  await expect(harbour).toBeVisible();
  await expect(cafe).toBeHidden();

  await main.getByRole('button', { name: 'List', exact: true }).click();
  const table = main.getByRole('table');
  await expect(table.getByRole('columnheader')).toHaveText([
    'Event',
    'Date',
    'Status',
    'Cards',
    'Files',
    'Size',
    'Backup health',
  ]);
  await expect(table.getByRole('row').filter({ hasText: 'Harbour Gala' })).toContainText('Closing');
  await shoot(page, 'events-list');

  await quorvel.reload(page);
  // The view is kept; the filter is not.
  await expect(main.getByRole('table').getByRole('row').filter({ hasText: 'Café Lumière' })).toBeVisible();
  await expect(main.getByRole('table').getByRole('row').filter({ hasText: 'Harbour Gala' })).toBeVisible();
  await main.getByRole('table').getByRole('row').filter({ hasText: 'Harbour Gala' }).click();
  await expect(page.getByRole('heading', { name: 'Harbour Gala' })).toBeVisible();
});

test('two folders of one drive ticked for an event are named as one copy', async ({ page, quorvel }) => {
  const drive = await quorvel.mountDrive('BACKUP');
  await mkdir(`${drive}/left`);
  await mkdir(`${drive}/right`);
  await quorvel.call('AddDriveLocation', 'Left', `${drive}/left`, false);
  await quorvel.call('AddDriveLocation', 'Right', `${drive}/right`, false);
  await quorvel.open(page);
  await page.getByRole('button', { name: '+ New Event Backup' }).click();
  const dialog = page.getByRole('dialog', { name: 'New event', exact: true });
  await expect(dialog.getByRole('checkbox', { name: /Left/ })).toBeChecked();
  await expect(dialog.getByRole('checkbox', { name: /Right/ })).toBeChecked();
  await expect(dialog.getByText('Left and Right are on the same disk: they count as one copy')).toBeVisible();
  await expect(dialog.getByText('1 drive selected for 2 copies: add or select another drive.')).toBeVisible();
  await shoot(page, 'new-event-same-disk');
  await dialog.getByRole('checkbox', { name: /Right/ }).uncheck();
  await expect(dialog.getByText(/on the same disk/)).toBeHidden();
});
