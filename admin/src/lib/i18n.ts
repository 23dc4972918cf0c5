// The admin app's words in the owner's language. English is the key: each
// text is written in English where it is shown, and the Filipino table
// (./filipino, loaded only when Filipino is chosen, so English users never
// download it) gives its Filipino form; a text missing there shows in
// English. Texts carry {name} places filled after translation. The server's
// short refusals become sentences an owner can act on (./server_texts).
// The language is kept on the device (localStorage) and chosen with the
// switch in the top bar or on the login page.

import { SERVER_TEXTS } from './server_texts';

export type Lang = 'en' | 'fil';
export type Vars = Record<string, string | number>;

const KEY = 'quenlark.lang';

function stored(): Lang {
  try {
    return localStorage.getItem(KEY) === 'fil' ? 'fil' : 'en';
  } catch {
    return 'en';
  }
}

let lang: Lang = stored();
let table: Record<string, string> | null = null;

export function currentLang(): Lang {
  return lang;
}

/** Fetches the chosen language's table; call (and await) before the first draw. */
export async function loadLanguage(): Promise<void> {
  if (lang !== 'fil' || table) return;
  try {
    table = (await import('./filipino')).FILIPINO;
  } catch {
    // The table did not arrive (connection lost): the app shows in English rather than not at all.
    table = null;
  }
}

/** Keeps the choice on this device and shows the app in it (a reload draws every screen anew). */
export function setLang(next: Lang): void {
  try {
    localStorage.setItem(KEY, next);
  } catch {
    // Private browsing: the choice lasts for this page only.
  }
  lang = next;
  document.documentElement.lang = next;
  window.location.reload();
}

function fill(text: string, vars: Vars): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

/** The text in the owner's language, with its {places} filled from `vars`. */
export function t(english: string, vars?: Vars): string {
  const text = lang === 'fil' && table ? (table[english] ?? english) : english;
  return vars ? fill(text, vars) : text;
}

// Each server pattern as an anchored expression: {name} stands for any text,
// and a cause may follow after ": " ("failed to apply network config: …").
const COMPILED = SERVER_TEXTS.map(([pattern, sentence]) => {
  const names: string[] = [];
  const source = pattern
    .split(/(\{\w+\})/)
    .map((part) => {
      const m = /^\{(\w+)\}$/.exec(part);
      if (!m) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(m[1]);
      return '(.+?)';
    })
    .join('');
  return { re: new RegExp(`^${source}(?:: .*)?$`, 's'), names, sentence };
});

/** The sentence for a server text, or null when the table has none. */
function knownSentence(text: string): string | null {
  for (const { re, names, sentence } of COMPILED) {
    const m = re.exec(text);
    if (!m) continue;
    const vars: Vars = {};
    // A captured field name ("DHCP start") reads in the owner's language too.
    names.forEach((name, i) => (vars[name] = t(m[i + 1])));
    return t(sentence, vars);
  }
  return null;
}

/** Words the machine reports on its own work (progress, outcome) in the owner's language. */
export function machineWords(raw: string): string {
  return knownSentence(raw.trim()) ?? t(raw);
}

/**
 * A server's refusal as a sentence in the owner's language. A text wrapped
 * in its operation's name ("extend session: no active session for …") is
 * looked up without it. A text the table does not know keeps the server's
 * words, as a sentence.
 */
export function ownerMessage(raw: string): string {
  const text = raw.trim();
  if (text === '') return text;
  for (let rest = text; ; ) {
    const known = knownSentence(rest);
    if (known) return known;
    const cut = rest.indexOf(': ');
    if (cut < 0) break;
    rest = rest.slice(cut + 2);
  }
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  const whole = /[.!?…]$/.test(sentence) ? sentence : `${sentence}.`;
  // In Filipino the server's own words still say what happened, introduced as such.
  return lang === 'fil' ? t('The machine refused: {reason}', { reason: whole }) : whole;
}
