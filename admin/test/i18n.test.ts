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
    ['count must be between 1 and 500', 'Make from 1 to 500 vouchers at a time.'],
    // a number inside the text is carried into the sentence
    ['too many login attempts, please try again in 42 seconds', 'Too many wrong passwords. Wait 42 seconds, then try again.'],
    // wrapped in the operation's name, with a field named inside
    ['extend session: no active session for MAC AA:BB:CC:DD:EE:01', 'The device AA:BB:CC:DD:EE:01 has no running session now. Reload the page to see the list as it is now.'],
    ['DHCP start: "10.1.0.9" is outside the LAN 10.0.0.1/24', 'The DHCP start "10.1.0.9" is outside the customers\' network 10.0.0.1/24. Pick an address inside it.'],
    ['failed to apply network config: exit status 2', 'The network settings could not be applied. Check them and try again; the machine keeps the settings it had.'],
    // a text the table does not know keeps its words, as a sentence
    ['some new refusal', 'Some new refusal.'],
    ['', ''],
  ];
  for (const [raw, want] of cases) assert.equal(ownerMessage(raw), want, raw);
});

test('in Filipino the known texts are translated and the rest stays English', async () => {
  saved = 'fil';
  const { ownerMessage, t, currentLang, loadLanguage } = await load('fil');
  assert.equal(currentLang(), 'fil');
  // Until its table has arrived, the app reads in English.
  assert.equal(t('Sessions'), 'Sessions');
  await loadLanguage();
  assert.equal(t('Sessions'), 'Mga session');
  assert.equal(t('Move time to…'), 'Ilipat ang oras sa…');
  assert.equal(t('A text nobody translated'), 'A text nobody translated');
  assert.equal(ownerMessage('invalid MAC address'),
    'Hindi MAC address iyan. Mag-type ng anim na pares ng titik at numero, gaya ng AA:BB:CC:DD:EE:FF.');
  assert.equal(t('Give {pesos} here', { pesos: '₱5.00' }), 'Ibigay dito ang ₱5.00');
  // a captured field name reads in Filipino inside the sentence
  assert.equal(ownerMessage('DHCP start: "10.1.0.9" is outside the LAN 10.0.0.1/24'),
    'Labas sa network ng customer na 10.0.0.1/24 ang Unang address ng DHCP na "10.1.0.9". Pumili ng address sa loob nito.');
  assert.equal(ownerMessage('some new refusal'), 'Tumanggi ang makina: Some new refusal.');
});

// Every text the app passes to t() as written has its Filipino form: a text
// added without one would show in English on a Filipino screen.
test('every text the screens translate is in the Filipino table', async () => {
  const { readFileSync, readdirSync } = await import('node:fs');
  const { join } = await import('node:path');
  const { FILIPINO } = await import('../src/lib/filipino');
  const root = new URL('../src/', import.meta.url).pathname;
  const files = (readdirSync(root, { recursive: true }) as string[]).filter((f) => /\.tsx?$/.test(f));
  const missing: string[] = [];
  for (const f of files) {
    const src = readFileSync(join(root, f), 'utf8');
    for (const m of src.matchAll(/\bt\(\s*(['"])((?:(?!\1)[^\\]|\\.)*)\1/g)) {
      const key = m[2].replace(/\\(['"])/g, '$1');
      if (!(key in FILIPINO)) missing.push(`${f}: ${key}`);
    }
  }
  assert.deepEqual(missing, []);
});

test('every sentence for a server text has its Filipino form, with the same places filled', async () => {
  const { FILIPINO } = await import('../src/lib/filipino');
  const { SERVER_TEXTS } = await import('../src/lib/server_texts');
  const missing = SERVER_TEXTS.map(([, sentence]) => sentence).filter((sentence) => !(sentence in FILIPINO));
  assert.deepEqual(missing, []);
  const places = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  const lost = Object.entries(FILIPINO).filter(([en, fil]) => places(en).join() !== places(fil).join());
  assert.deepEqual(lost, []);
});
