// How the audit log screen shows an entry's details and the state of the chain.

// The details of an entry, read as JSON and printed compactly; a null payload (an entry without
// details) shows nothing, and text that is not JSON shows as it is stored, since it is still the
// record of what happened.
export function payloadText(payload: string): string {
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return payload;
  }
  return value === null ? '' : JSON.stringify(value);
}

// The banner over the log: the verification answers the empty text when the chain is whole.
export function chainBanner(result: string): { kind: 'ok' | 'error'; text: string } {
  if (result === '') return { kind: 'ok', text: 'Audit chain intact: no entry has been changed or removed.' };
  return { kind: 'error', text: `Audit chain broken: ${result}` };
}
