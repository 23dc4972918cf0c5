// Finds English left on a page shown in Filipino: the words of what the
// page shows that an English word list holds, less the words kept as they
// are. A page that forgot to translate a text shows its English words.
import { existsSync, readFileSync } from 'node:fs';

// English words of the dictionary a Filipino screen may still show: brand
// and technical words kept as they are (Wi-Fi, MAC, voucher, backup…),
// units, and Tagalog words the English list also holds (at, may, na, ito…).
const KEPT = new Set(`aa access address admin ago alive app asia at ay backup batch bb block board bridge broker brownout
  byte ca card cc certificate channel code coin com console cpu csv crash customer dashboard data database dating dd
  development device dina dis download emoji example expired file filter fleet gateway gusto hal hindi host http hun id
  ina install installation internet ip ito jpeg kay key lang leap limit link live load log logo ma mac mali manila mar
  mas may mayo mb kb gb kbit mbit min memory menu mm mo mode na nag nasa network ni offline ok online operating pa
  package pang pares password path pause phone plain point port portal prefix print processor promo range refresh
  reload restart ring scan segundo server session setting site slash slot software static status storage system tablet
  tar topic unblock unclaimed underscore up update upload user voucher wan wi wizard zone dns dhcp lan ssid up filipino
  english quenlark out name time insert linux amd arm aarch gcc clang page screen in router camera wifi
  unit counter pinto`.split(/\s+/));
const WORD_LIST = '/usr/share/dict/words';
let dictionary = null;
const englishWords = () => (dictionary ??= new Set(readFileSync(WORD_LIST, 'utf8').split('\n').map((w) => w.toLowerCase())));

// `opts` (a browser test's options), skipping also when the English word
// list is missing; in CI that is a failure.
export function withWordList(opts) {
  if (opts.skip || existsSync(WORD_LIST)) return opts;
  const why = `${WORD_LIST} not found (Debian package wamerican)`;
  if (process.env.CI === 'true') throw new Error(`browser test prerequisites missing: ${why}`);
  return { skip: why };
}

// The English words in what the page shows, leaving out machine data that is
// not the app's own words: log lines, codes, device names and makers, time
// zone lists, the machine's and the portal's names (the set-up page's
// heading is its brand), the word a confirmation asks to type, and voucher
// codes (random letters that now and then spell a word).
export const englishOnScreen = (page) =>
  page.evaluate(() => {
    const skip = 'pre, code, option, .device, .brand, header.top h1, .voucher-list, .batch-list, .batch-name, .print-batch, .voucher-card-title, .voucher-card-code, .fleet-events, .detail, script, style';
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest(skip) || el.getClientRects().length === 0) continue;
      // The folded part of a closed <details> is not shown.
      if (el.closest('details:not([open])') && !el.closest('summary')) continue;
      if (getComputedStyle(el).visibility === 'hidden') continue;
      texts.push(n.nodeValue);
    }
    // Placeholders, labels for screen readers, and the column names a
    // phone's table shows before each cell.
    for (const el of document.querySelectorAll('input[placeholder], [aria-label], td[data-label]')) {
      if (el.getClientRects().length === 0 || el.closest(skip)) continue;
      for (const name of ['placeholder', 'aria-label', 'data-label']) texts.push(el.getAttribute(name) ?? '');
    }
    return texts.join(' ');
  }).then((text) =>
    // Tagalog joins its prefixes with a dash (i-save, mag-log): a dashed
    // word is one word; names with an underscore are the machine's own.
    [...new Set((text.match(/[A-Za-z_]+(?:-[A-Za-z_]+)*/g) ?? []).map((w) => w.toLowerCase()))].filter(
      (w) => w.length >= 2 && !w.includes('_') && englishWords().has(w) && !KEPT.has(w),
    ),
  );

