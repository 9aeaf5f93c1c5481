import { describe, expect, it } from 'vitest';
import type { CardSummary, LocationView } from '../../api/types';
import { cardBadge, cardBar, filesLine, locationLines, troubleLines } from './cardTile';

function card(over: Partial<CardSummary>): CardSummary {
  return {
    cardId: 1,
    label: 'EOS-c1',
    files: 10,
    bytes: 2_500_000,
    backedUpFiles: 10,
    pendingCopies: 0,
    failedCopies: 0,
    verifiedAt: {},
    removedAt: {},
    freedFiles: 0,
    state: 'full',
    ...over,
  };
}

describe('a card tile', () => {
  // The states the library gives a card of the event; one it does not know yet is shown as it is.
  it.each<[string, string, string]>([
    ['full', 'Backed up', 'ok'],
    ['freed', 'Space freed', 'ok'],
    ['partial', 'Incomplete', 'warn'],
    ['copying', 'Copying…', 'busy'],
    ['failed', 'Failed copies', 'bad'],
    ['archived', 'archived', 'neutral'],
  ])('badges the state %s %j', (state, text, kind) => {
    expect(cardBadge(state)).toEqual({ text, kind });
  });

  it('counts files freed from a drive as backed up', () => {
    const c = card({ state: 'freed', backedUpFiles: 6, freedFiles: 4 });
    expect(filesLine(c)).toBe('10/10 files backed up · 2.5 MB · 4 with copies removed to free space');
    expect(cardBar(c)).toEqual({ percent: 100, kind: 'ok' });
  });

  it.each<[string, Partial<CardSummary>, string]>([
    ['full', {}, 'ok'],
    ['failed copies', { state: 'failed', backedUpFiles: 8, failedCopies: 2 }, 'bad'],
    ['unfinished', { state: 'partial', backedUpFiles: 5, pendingCopies: 5 }, 'busy'],
  ])('colours the bar of a %s card', (_, over, kind) => {
    expect(cardBar(card(over)).kind).toBe(kind);
  });

  it('gives each location of the event its verified and removed counts', () => {
    const locations = [
      { id: 2, label: 'Main SSD' },
      { id: 5, label: 'Archive HDD' },
    ] as LocationView[];
    expect(
      locationLines(card({ verifiedAt: { '2': 10, '5': 6 }, removedAt: { '5': 4 } }), locations).map(
        (l) => `${l.label} ${l.text}`,
      ),
    ).toEqual(['Main SSD 10 verified', 'Archive HDD 6 verified · 4 removed']);
    expect(locationLines(card({}), locations)[0].text).toBe('0 verified');
  });

  it('asks for the card again only for copies no backup is working on', () => {
    expect(
      troubleLines(card({ state: 'failed', failedCopies: 2, pendingCopies: 3, lastError: 'read: I/O error' })),
    ).toEqual({
      failed: '2 failed: read: I/O error',
      unfinished: '3 copies unfinished — insert the card again',
    });
    expect(troubleLines(card({ state: 'copying', pendingCopies: 3 })).unfinished).toBe('');
  });
});
