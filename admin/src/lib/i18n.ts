// The admin app's words in English and Filipino, in one table, and the
// server's short refusals as sentences an owner can act on. English is the
// key: a text missing from the table shows in English. The language is kept
// on the device (localStorage) and chosen with the switch in the top bar.

export type Lang = 'en' | 'fil';

const KEY = 'quenlark.lang';

/** English text → Filipino. */
const FILIPINO: Record<string, string> = {
  // navigation and page titles
  Dashboard: 'Dashboard',
  Sessions: 'Mga session',
  Clients: 'Mga device',
  Rates: 'Mga presyo',
  Vouchers: 'Mga voucher',
  'Print vouchers': 'I-print ang mga voucher',
  Sales: 'Benta',
  'Coin log': 'Talaan ng barya',
  Network: 'Network',
  Sites: 'Mga site',
  'Trusted devices': 'Mga pinagkakatiwalaang device',
  Settings: 'Mga setting',
  Schedules: 'Mga iskedyul',
  System: 'System',
  Updates: 'Mga update',
  'Log out': 'Mag-log out',
  'Log in': 'Mag-log in',
  'Hotspot admin': 'Admin ng hotspot',
  'Admin password': 'Password ng admin',
  'Not found': 'Wala rito',
  'Go to the dashboard': 'Pumunta sa dashboard',
  'Loading…': 'Naglo-load…',
  'Working…': 'Sandali lang…',
  // common actions
  Save: 'I-save',
  Add: 'Idagdag',
  Cancel: 'Huwag na',
  Delete: 'Burahin',
  Refresh: 'I-refresh',
  Print: 'I-print',
  Generate: 'Gumawa',
  Name: 'Pangalan',
  Block: 'I-block',
  Unblock: 'I-unblock',
  Pause: 'I-pause',
  Resume: 'Ituloy',
  Extend: 'Dagdagan',
  Kick: 'Tanggalin',
  'To voucher': 'Gawing voucher',
  'Move time to…': 'Ilipat ang oras sa…',
  'Move the time': 'Ilipat ang oras',
  'Trust this device': 'Pagkatiwalaan ang device',
  'Save name': 'I-save ang pangalan',
  Device: 'Device',
  IP: 'IP',
  Remaining: 'Natitira',
  Data: 'Data',
  Type: 'Uri',
  Started: 'Nagsimula',
  Spent: 'Nagastos',
  'Time used': 'Oras na nagamit',
  'Last seen': 'Huling nakita',
  'No one is online.': 'Walang naka-online.',
  'No devices yet.': 'Wala pang device.',
  // vouchers
  'Generate vouchers': 'Gumawa ng mga voucher',
  Batches: 'Mga batch',
  'How many (1–500)': 'Ilan (1–500)',
  'Minutes each': 'Minuto bawat isa',
  'Price (pesos)': 'Presyo (piso)',
  'Print cards': 'I-print ang mga card',
  'Only unused vouchers': 'Hindi pa nagamit lang',
  // login and password
  'Forgot the password?': 'Nakalimutan ang password?',
  'Set-up code': 'Set-up code',
  'New password': 'Bagong password',
  'Set the new password': 'Itakda ang bagong password',
  'The new password is set. Log in with it above.': 'Naitakda na ang bagong password. Mag-log in gamit ito sa itaas.',
  Language: 'Wika',
  // sales
  Income: 'Kita',
  Today: 'Ngayon',
  'This week': 'Ngayong linggo',
  'This month': 'Ngayong buwan',
  'This year': 'Ngayong taon',
  'Last 7 days': 'Huling 7 araw',
  'Last 30 days': 'Huling 30 araw',
  'Last 12 months': 'Huling 12 buwan',
  'Income by day': 'Kita bawat araw',
  'Income by month': 'Kita bawat buwan',
  Days: 'Mga araw',
  // network
  Mode: 'Paraan',
  Addressing: 'Pagkuha ng address',
  Configuration: 'Kaayusan',
  'Apply…': 'Ilapat…',
  // settings and schedules
  'Your hotspot': 'Ang iyong hotspot',
  'Machine name': 'Pangalan ng makina',
  'Changes apply at the next minute: no restart is needed.': 'Gagana ang mga pagbabago sa susunod na minuto: hindi na kailangang i-restart.',
  // clients
  'Your name for this device': 'Ang pangalan mo para sa device na ito',
  // server refusals as sentences
  'That is not a MAC address. Type six pairs of letters and digits, like AA:BB:CC:DD:EE:FF.':
    'Hindi MAC address iyan. Mag-type ng anim na pares ng titik at numero, gaya ng AA:BB:CC:DD:EE:FF.',
  'Another active rate already has this price. Change the price, or take the other rate off sale first.':
    'May ibang aktibong presyo na ganito. Palitan ang presyo, o alisin muna sa benta ang isa.',
  'The password is wrong. Check it and try again.': 'Mali ang password. Tingnan at subukan ulit.',
  'This device is not in the list of devices yet.': 'Wala pa sa listahan ang device na ito.',
  'This device is trusted already.': 'Pinagkakatiwalaan na ang device na ito.',
  'The machine did not answer. Check that this phone is on its Wi-Fi, then try again.':
    'Hindi sumagot ang makina. Tingnan kung nasa Wi-Fi nito ang phone na ito, saka subukan ulit.',
};

/**
 * The server's short texts (exactly, or as the start of the text) and the
 * sentence the owner reads instead.
 */
const SERVER_TEXTS: [string, string][] = [
  ['invalid MAC address', 'That is not a MAC address. Type six pairs of letters and digits, like AA:BB:CC:DD:EE:FF.'],
  [
    'an active rate with this price already exists',
    'Another active rate already has this price. Change the price, or take the other rate off sale first.',
  ],
  ['invalid password', 'The password is wrong. Check it and try again.'],
  ['client not found', 'This device is not in the list of devices yet.'],
  ['device is already trusted', 'This device is trusted already.'],
  ['cannot reach the machine', 'The machine did not answer. Check that this phone is on its Wi-Fi, then try again.'],
];

function stored(): Lang {
  try {
    return localStorage.getItem(KEY) === 'fil' ? 'fil' : 'en';
  } catch {
    return 'en';
  }
}

let lang: Lang = stored();

export function currentLang(): Lang {
  return lang;
}

/** Keeps the choice on this device and shows the app in it (a reload draws every screen anew). */
export function setLang(next: Lang): void {
  try {
    localStorage.setItem(KEY, next);
  } catch {
    // Private browsing: the choice lasts for this page only.
  }
  lang = next;
  document.documentElement.lang = next === 'fil' ? 'fil' : 'en';
  window.location.reload();
}

/** The text in the owner's language. */
export function t(english: string): string {
  return lang === 'fil' ? (FILIPINO[english] ?? english) : english;
}

/** A server's refusal as a sentence in the owner's language: known texts by the table, others with a capital and a full stop. */
export function ownerMessage(raw: string): string {
  const text = raw.trim();
  const known = SERVER_TEXTS.find(([server]) => text === server || text.startsWith(`${server}:`));
  if (known) return t(known[1]);
  if (text === '') return text;
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?…]$/.test(sentence) ? sentence : `${sentence}.`;
}
