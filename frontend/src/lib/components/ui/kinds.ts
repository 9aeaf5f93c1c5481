// How a status is coloured: ok green, warn and busy amber, bad red, neutral grey.
export type BadgeKind = 'ok' | 'warn' | 'busy' | 'bad' | 'neutral';
