// The owner's words: server refusals as sentences, and the Filipino table.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The app reads the owner's choice once, when it loads.
let saved = 'en';
(globalThis as { localStorage?: unknown }).localStorage = { getItem: () => saved, setItem: () => {} };
type I18n = typeof import('../src/lib/i18n');
// A fresh copy of the module for each language.
const load = (lang: string): Promise<I18n> => import(`../src/lib/i18n.ts?${lang}`);

test('server texts become sentences an owner can act on', async () => {
  const { ownerMessage } = await load('en');
  const cases: [string, string][] = [
    ['invalid MAC address', 'That is not a MAC address. Type six pairs of letters and digits, like AA:BB:CC:DD:EE:FF.'],
    ['an active rate with this price already exists', 'Another active rate already has this price. Change the price, or take the other rate off sale first.'],
    ['cannot reach the machine: Failed to fetch', 'The machine did not answer. Check that this phone is on its Wi-Fi, then try again.'],
    ['count must be between 1 and 500', 'Count must be between 1 and 500.'],
    ['Type the set-up code.', 'Type the set-up code.'],
    ['', ''],
  ];
  for (const [raw, want] of cases) assert.equal(ownerMessage(raw), want, raw);
});

test('in Filipino the known texts are translated and the rest stays English', async () => {
  saved = 'fil';
  const { ownerMessage, t, currentLang } = await load('fil');
  assert.equal(currentLang(), 'fil');
  assert.equal(t('Sessions'), 'Mga session');
  assert.equal(t('Move time to…'), 'Ilipat ang oras sa…');
  assert.equal(t('A text nobody translated'), 'A text nobody translated');
  assert.equal(ownerMessage('invalid MAC address'),
    'Hindi MAC address iyan. Mag-type ng anim na pares ng titik at numero, gaya ng AA:BB:CC:DD:EE:FF.');
});
