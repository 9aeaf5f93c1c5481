import { describe, expect, it } from 'vitest';
import {
  breakAcknowledgeable,
  breakAcknowledgedToast,
  chainBanner,
  mayAcknowledgeBreak,
  payloadText,
} from './auditText';

describe('payloadText', () => {
  it.each([
    ['{"checked":12,"differences":0,"new":0}', '{"checked":12,"differences":0,"new":0}'],
    ['{ "note": "ok",\n  "batch": 3 }', '{"note":"ok","batch":3}'],
    ['{"name":"A \\u0026 B \\u003cwedding\\u003e"}', '{"name":"A & B <wedding>"}'],
    ['null', ''],
    ['', ''],
    ['[1, 2]', '[1,2]'],
    ['"just text"', '"just text"'],
    ['not json {', 'not json {'],
  ])('%j shows %j', (payload, want) => expect(payloadText(payload)).toBe(want));
});

describe('chainBanner', () => {
  it.each([
    ['', 'ok', 'Audit chain intact: no entry has been changed or removed.'],
    ['audit chain broken at seq 5', 'error', 'Audit chain broken: audit chain broken at seq 5'],
  ])('verification %j', (result, kind, text) => expect(chainBanner(result)).toEqual({ kind, text }));
});

describe('breakAcknowledgeable', () => {
  it.each([
    ['', false],
    ['audit chain broken: entries after seq 7 are missing', true],
    ['audit chain broken: entries after seq 0 are missing', true],
    ["audit chain broken: entry 10 is not the one recorded as the chain's head", true],
    ['audit chain broken at seq 5', false],
    ['audit chain broken: expected seq 5, found 6', false],
    ['audit head /x/brimstow.db-audit-head: not a head object', false],
    ['audit chain broken: entries after seq 7 are missing, and more', false],
  ])('%j: %s', (result, want) => expect(breakAcknowledgeable(result)).toBe(want));
});

describe('mayAcknowledgeBreak', () => {
  it.each([
    ['restored the card', false, true],
    ['', false, false],
    ['  \n ', false, false],
    ['restored the card', true, false],
  ])('note %j, busy %s', (note, busy, want) => expect(mayAcknowledgeBreak(note, busy)).toBe(want));
  it('names the lost head in its toast', () => expect(breakAcknowledgedToast({ seq: 10 })).toContain('#10'));
});
