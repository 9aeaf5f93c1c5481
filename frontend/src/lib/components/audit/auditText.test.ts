import { describe, expect, it } from 'vitest';
import { chainBanner, payloadText } from './auditText';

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
