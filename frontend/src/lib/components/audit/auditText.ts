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

// Whether a verification's answer is a break that a person can acknowledge: entries lost after the
// head recorded outside the library (beside it or on a drive), which the program keeps as evidence.
// A chain changed inside (an entry edited or removed in the middle) cannot be settled by a note.
export function breakAcknowledgeable(result: string): boolean {
  return (
    /^audit chain broken: entries after seq \d+ are missing$/.test(result) ||
    /^audit chain broken: entry \d+ is not the one recorded as the chain's head$/.test(result)
  );
}

// The note is what the log keeps of the person's explanation: it must say something.
export function mayAcknowledgeBreak(note: string, busy: boolean): boolean {
  return !busy && note.trim() !== '';
}

export function breakAcknowledgedToast(head: { seq: number }): string {
  return `Break acknowledged: the loss of the entries up to #${head.seq} is now recorded in the audit log.`;
}
