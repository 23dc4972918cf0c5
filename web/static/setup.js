// First-boot setup page: fills the choices from the current configuration,
// checks on the phone what it can, posts the form to /setup as JSON, shows
// the server's refusal next to the form, and once the machine is set up
// stays on a finish screen with the Wi-Fi name and the admin page's
// addresses. Plain script, no framework.
(function () {
  'use strict';
  var form = document.getElementById('setup-form');
  if (!form) return;
  var byId = function (id) { return document.getElementById(id); };
  var each = function (list, fn) { Array.prototype.forEach.call(list, fn); };

  var TEXT_FIELDS = ['machineName', 'location', 'timezone', 'lanInterface', 'wanInterface', 'wanType', 'wanIp',
    'wanGateway', 'wanDns', 'lanIp', 'lanNetmask', 'dhcpStart', 'dhcpEnd', 'ssid'];
  // The server names a field by these words in its message: [words, field, where to repeat the message].
  var SERVER_LABELS = [['LAN interface', 'lanInterface', 'interfaces-msg'], ['WAN interface', 'wanInterface', 'interfaces-msg'],
    ['LAN IP', 'lanIp', 'more-network-msg'], ['WAN IP', 'wanIp', 'more-network-msg'],
    ['WAN gateway', 'wanGateway', 'more-network-msg'], ['WAN DNS', 'wanDns', 'more-network-msg'],
    ['LAN netmask', 'lanNetmask', 'more-network-msg'], ['DHCP end', 'dhcpEnd', 'more-network-msg'],
    ['DHCP', 'dhcpStart', 'more-network-msg'], ['LAN address', 'lanIp', 'more-network-msg'],
    ['LAN and WAN', 'lanInterface', 'interfaces-msg'], ['time zone', 'timezone', null], ['SSID', 'ssid', 'ssid-msg'],
    ['admin password', 'adminPassword', 'confirmPassword-msg'], ['set-up code', 'setupCode', 'setupCode-msg']];
  var INTERFACE_NAME = /^[A-Za-z0-9_-]{1,15}$/;

  function utf8Length(text) {
    return window.TextEncoder ? new TextEncoder().encode(text).length : unescape(encodeURIComponent(text)).length;
  }

  // ---- language -------------------------------------------------------------

  // The page in English or Filipino, from this one table: each English text
  // of the page (its text, placeholders and labels, the messages this script
  // and the machine give) and its Filipino form. The choice is kept on the
  // phone under the admin app's own key, so the admin app opens in it too.
  var LANG_KEY = 'quenlark.lang';
  var FILIPINO = {
    'Language': 'Wika',
    "Welcome! Let's set up your hotspot": 'Maligayang pagdating! I-set up natin ang hotspot mo',
    'Five short steps. Everything here can be changed later on the admin page.': 'Limang maikling hakbang. Lahat dito ay mapapalitan mamaya sa admin page.',
    'Set-up code': 'Set-up code',
    'The board shows this code on its screen when it starts, and the installation printed it. On the board, the command':
      'Ipinapakita ng board ang code na ito sa screen nito pagbukas, at inilabas ito ng installation. Sa board, ang utos na',
    'shows it again.': 'ay ipinapakita ulit ito.',
    'Admin password': 'Password ng admin',
    'You will sign in to the admin page with this password. Use at least 8 characters.': 'Ito ang password mo sa pag-log in sa admin page. Gumamit ng 8 o higit pang titik o numero.',
    'New password': 'Bagong password',
    'Show': 'Ipakita',
    'Hide': 'Itago',
    'Type a password': 'Mag-type ng password',
    'Too short: use at least 8 characters': 'Masyadong maikli: gumamit ng 8 o higit pa',
    'Weak: add more characters, capitals, digits or symbols': 'Mahina: magdagdag ng titik, malaking titik, numero o simbolo',
    'Fair': 'Puwede na',
    'Good': 'Maganda',
    'Strong': 'Matibay',
    'Type it again': 'I-type ulit',
    'This machine': 'Ang makinang ito',
    'Machine name': 'Pangalan ng makina',
    'Location': 'Lugar',
    '(optional)': '(kung gusto)',
    'Time zone': 'Time zone',
    'Network': 'Network',
    "How do customers' phones reach this machine?": 'Paano naaabot ng phone ng customer ang makinang ito?',
    'Network mode': 'Paraan ng network',
    'Separate access point': 'Hiwalay na access point',
    "A Wi-Fi router or access point is plugged into the customers' port.": 'May Wi-Fi router o access point na nakasaksak sa port ng customer.',
    "This board's own Wi-Fi": 'Sariling Wi-Fi ng board na ito',
    'The board itself broadcasts the hotspot.': 'Ang board mismo ang nagbo-broadcast ng hotspot.',
    "Customers' port": 'Port ng customer',
    'Internet port': 'Port ng Internet',
    'More network settings': 'Iba pang setting ng network',
    'Internet connection': 'Koneksyon sa Internet',
    'Automatic (DHCP)': 'Awtomatiko (DHCP)',
    'Fixed address (static)': 'Nakapirming address (static)',
    'Internet address': 'Address sa Internet',
    'Gateway': 'Gateway',
    'DNS server': 'DNS server',
    'Hotspot address': 'Address ng hotspot',
    'Netmask': 'Netmask',
    'First customer address': 'Unang address ng customer',
    'Last customer address': 'Huling address ng customer',
    'Wi-Fi hotspot': 'Wi-Fi hotspot',
    "Your access point's Wi-Fi": 'Wi-Fi ng access point mo',
    'Type the name and pass phrase your access point broadcasts: they are printed on the voucher cards so that customers can join by camera. Set them on the access point itself.':
      'I-type ang pangalan at password na bino-broadcast ng access point mo: ipi-print ito sa mga voucher card para makasali ang customer gamit ang camera. Itakda ang mga ito sa access point mismo.',
    'Wi-Fi name': 'Pangalan ng Wi-Fi',
    'Wi-Fi pass phrase': 'Password ng Wi-Fi',
    'Leave empty to keep the current one': 'Iwanang walang laman para panatilihin ang kasalukuyan',
    'Empty: an open hotspot': 'Walang laman: bukas na hotspot',
    'Wi-Fi channel': 'Channel ng Wi-Fi',
    'Used when this board broadcasts the hotspot. 1, 6 and 11 do not overlap.': 'Gamit kapag ang board na ito ang nagbo-broadcast ng hotspot. Hindi nagsasapawan ang 1, 6 at 11.',
    'Rates': 'Mga presyo',
    'What customers get for their coins. Edit, add or remove rates.': 'Ang makukuha ng customer sa barya nila. Baguhin, dagdagan o alisin ang mga presyo.',
    'Price (₱)': 'Presyo (₱)',
    'Minutes': 'Minuto',
    'Remove': 'Alisin',
    'Price in pesos': 'Presyo sa piso',
    'Remove this rate': 'Alisin ang presyong ito',
    'No rates left: the machine will start with these:': 'Wala nang presyo: magsisimula ang makina sa mga ito:',
    '+ Add a rate': '+ Magdagdag ng presyo',
    'Finish setup': 'Tapusin ang set-up',
    'Saving…': 'Sine-save…',
    'The network restarts when you finish, so your phone may drop off the Wi-Fi for a moment.': 'Magre-restart ang network pagtapos mo, kaya puwedeng mawala sandali sa Wi-Fi ang phone mo.',
    'Your hotspot is ready': 'Handa na ang hotspot mo',
    'Admin page': 'Admin page',
    'Sign in with the password you just set.': 'Mag-log in gamit ang password na kakatakda mo lang.',
    "Keep this page or write the address down. On the shop's own network, use the machine's address there with":
      'Itabi ang pahinang ito o isulat ang address. Sa sariling network ng tindahan, gamitin doon ang address ng makina na may',
    'Open the admin page': 'Buksan ang admin page',
    'e.g. Corner Store Wi-Fi': 'hal. Wi-Fi ng Tindahan sa Kanto',
    'e.g. Market St., stall 4': 'hal. Palengke, puwesto 4',
    'e.g. Corner Store Piso WiFi': 'hal. Piso WiFi ng Tindahan sa Kanto',
    'Type the set-up code shown on the board.': 'I-type ang set-up code na nasa board.',
    'Choose an admin password.': 'Pumili ng password ng admin.',
    'The admin password needs at least 8 characters.': 'Kailangan ng 8 o higit pang titik o numero ang password ng admin.',
    'The admin password is too long (at most 72 bytes).': 'Masyadong mahaba ang password ng admin (hanggang 72 byte).',
    'The two passwords do not match. Type the same password twice.': 'Hindi magkapareho ang dalawang password. I-type nang dalawang beses ang parehong password.',
    "The customers' port name may only use letters, digits, - and _ (at most 15), for example eth0.":
      'Titik, numero, - at _ lang ang puwede sa pangalan ng port ng customer (hanggang 15), halimbawa eth0.',
    'The Internet port name may only use letters, digits, - and _ (at most 15), for example eth0.':
      'Titik, numero, - at _ lang ang puwede sa pangalan ng port ng Internet (hanggang 15), halimbawa eth0.',
    'A Wi-Fi pass phrase needs 8 to 63 characters, or leave it empty.': 'Kailangan ng 8 hanggang 63 titik ang password ng Wi-Fi, o iwanang walang laman.',
    'Each rate needs a price above ₱0 and a whole number of minutes (1 or more).': 'Kailangan ng bawat presyo ng halagang higit sa ₱0 at buong bilang ng minuto (1 o higit pa).',
    'This machine is set up already. Sign in on the admin page instead.': 'Naka-set up na ang makinang ito. Mag-log in na lang sa admin page.',
    'No answer from the machine. Check that this phone is still on its Wi-Fi, then try again.': 'Walang sagot ang makina. Tingnan kung nasa Wi-Fi pa nito ang phone na ito, saka subukan ulit.',
    'Type the new admin password.': 'I-type ang bagong password ng admin.',
    'admin password is required': 'Mag-type ng password ng admin.',
    'password must be at least 8 characters': 'Masyadong maikli ang password. Gumamit ng 8 o higit pang titik o numero.',
    'password is longer than 72 bytes': 'Masyadong mahaba ang password. Hanggang 72 titik, numero o simbolo lang.'
  };
  // The page's texts with a part of their own: [English, Filipino], $1… the parts.
  var FILIPINO_FORMS = [
    [/^₱(\S+) for (\S+) min$/, '₱$1 sa $2 min'],
    [/^Keep the current mode: (.*)$/, 'Panatilihin ang kasalukuyang paraan: $1'],
    [/^(.*) \(current\)$/, '$1 (kasalukuyan)'],
    [/^Something went wrong \((\d+)\)\. Please try again\.$/, 'May nangyaring mali ($1). Pakisubukan ulit.'],
    [/^Too many wrong set-up codes\. Wait 1 second, then try again\.$/, 'Sobrang daming maling set-up code. Maghintay ng 1 segundo, saka subukan ulit.'],
    [/^Too many wrong set-up codes\. Wait (\d+) seconds, then try again\.$/, 'Sobrang daming maling set-up code. Maghintay ng $1 segundo, saka subukan ulit.'],
    [/^Too many wrong set-up codes\. Wait 1 minute, then try again\.$/, 'Sobrang daming maling set-up code. Maghintay ng 1 minuto, saka subukan ulit.'],
    [/^Too many wrong set-up codes\. Wait (\d+) minutes, then try again\.$/, 'Sobrang daming maling set-up code. Maghintay ng $1 minuto, saka subukan ulit.'],
    [/^Type the set-up code\. It is shown on the board's console and kept in (.*)\.$/, 'I-type ang set-up code. Makikita ito sa console ng board at nakatago sa $1.'],
    [/^That is not this machine's set-up code\. Check it on the board's console or in (.*)\.$/, "Hindi iyan ang set-up code ng makinang ito. Tingnan ito sa console ng board o sa $1."],
    [/^two starting rates have the same price \((.*)\)$/, 'Magkapareho ang presyo ng dalawang panimulang presyo ($1). Palitan ang isa.'],
    [/^(.+): invalid IP address (.*)$/, 'Hindi IP address ang $2 sa $1. Mag-type ng apat na numerong may tuldok, gaya ng 192.168.1.50.'],
    [/^(.+): must be an IPv4 address (.*)$/, 'Dapat apat na numerong may tuldok ang $1, gaya ng 192.168.1.50.'],
    [/^(.+): invalid prefix length in (.*) \(1 to 32\)$/, 'Mali ang haba pagkatapos ng slash sa $1 na $2. Gumamit ng 1 hanggang 32, gaya ng /24.'],
    [/^(.+): invalid interface name (.*) \(.*\)$/, 'Hindi pangalan ng port ang $2 sa $1. Gumamit ng titik, numero, - o _, hanggang 15, gaya ng eth0.'],
    [/^LAN and WAN cannot be the same interface \((.*)\)$/, 'Parehong $1 ang port ng customer at ang port ng Internet. Pumili ng dalawang magkaibang port.'],
    [/^(.+): (.+) is outside the LAN (.*)$/, 'Labas sa network ng customer na $3 ang $1 na $2. Pumili ng address sa loob nito.'],
    [/^DHCP start (.*) is after the DHCP end (.*)$/, 'Mas huli ang unang address ng customer ($1) kaysa sa huli ($2). Pagpalitin ang dalawa.'],
    [/^the LAN address (.*) lies inside the DHCP range$/, 'Nasa loob ng mga address ng customer ang address ng hotspot na $1. Ilipat ang isa.'],
    [/^unknown time zone: (.*)$/, 'Hindi kilala ng makina ang time zone na $1. Pumili sa listahan.'],
    [/^SSID must be at most 32 characters$/, 'Masyadong mahaba ang pangalan ng Wi-Fi. Hanggang 32 titik lang.']
  ];

  var lang = 'en';
  try { lang = localStorage.getItem(LANG_KEY) === 'fil' ? 'fil' : 'en'; } catch (e) { /* private browsing: English */ }

  // `text` in the chosen language; a text the table lacks stays as it is.
  function tr(text) {
    if (lang !== 'fil') return text;
    var key = text.trim();
    if (Object.prototype.hasOwnProperty.call(FILIPINO, key)) return text.replace(key, FILIPINO[key]);
    for (var i = 0; i < FILIPINO_FORMS.length; i++) {
      if (FILIPINO_FORMS[i][0].test(key)) return text.replace(key, key.replace(FILIPINO_FORMS[i][0], FILIPINO_FORMS[i][1]));
    }
    return text;
  }

  // Every text of the page, as first drawn, so that the page can go back to English.
  var ATTRIBUTES = ['placeholder', 'aria-label', 'data-router', 'data-bridge'];
  var originals = [];
  function recordOriginals() {
    var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement && !n.parentElement.closest('script, style')) originals.push([n, null, n.nodeValue]);
    }
    each(document.querySelectorAll('[placeholder], [aria-label], [data-router], [data-bridge]'), function (el) {
      ATTRIBUTES.forEach(function (name) { if (el.hasAttribute(name)) originals.push([el, name, el.getAttribute(name)]); });
    });
    var template = byId('rate-row-template');
    if (template) {
      each(template.content.querySelectorAll('[aria-label]'), function (el) { originals.push([el, 'aria-label', el.getAttribute('aria-label')]); });
    }
  }

  function drawLanguage() {
    document.documentElement.lang = lang;
    originals.forEach(function (o) {
      if (o[1] === null) o[0].nodeValue = tr(o[2]);
      else o[0].setAttribute(o[1], tr(o[2]));
    });
    var title = byId('wifi-title'), mode = form.querySelector('input[name="networkMode"]:checked');
    if (title) title.textContent = title.getAttribute(mode && mode.value === 'bridge' ? 'data-bridge' : 'data-router');
    each(form.querySelectorAll('[data-reveal]'), function (btn) {
      btn.textContent = tr(btn.getAttribute('aria-pressed') === 'true' ? 'Hide' : 'Show');
    });
    var input = byId('adminPassword');
    if (input) input.dispatchEvent(new Event('input'));
  }

  function languageChoice() {
    var select = byId('setup-lang');
    recordOriginals();
    select.value = lang;
    select.addEventListener('change', function () {
      lang = select.value === 'fil' ? 'fil' : 'en';
      try { localStorage.setItem(LANG_KEY, lang); } catch (e) { /* the choice lasts for this page */ }
      drawLanguage();
    });
    drawLanguage();
  }

  // ---- choices preset from the configuration ----------------------------

  // Selects the configured value, adding it when the list does not offer it.
  function preselect(select, fallback) {
    var value = select.getAttribute('data-value');
    if (!value || value === '0') value = fallback;
    var known = Array.prototype.some.call(select.options, function (o) { return o.value === value; });
    if (!known) {
      var option = document.createElement('option');
      option.value = value;
      option.textContent = tr(value + ' (current)');
      select.appendChild(option);
    }
    select.value = value;
  }

  function presetMode() {
    var group = byId('networkMode');
    var current = group.getAttribute('data-value') || 'bridge';
    var match = null;
    each(group.querySelectorAll('input[type="radio"]'), function (r) { if (r.value === current) match = r; });
    if (!match) {
      // A mode this page does not describe: offer to keep it.
      var label = document.createElement('label');
      label.className = 'choice';
      match = document.createElement('input');
      match.type = 'radio';
      match.name = 'networkMode';
      match.value = current;
      var text = document.createElement('span');
      var title = document.createElement('b');
      title.textContent = tr('Keep the current mode: ' + current);
      text.appendChild(title);
      label.appendChild(match);
      label.appendChild(text);
      group.appendChild(label);
    }
    match.checked = true;
  }

  // The board's own Wi-Fi serves the customers on its radio, a separate
  // access point on the customers' Ethernet port: the port and the Wi-Fi
  // step follow the choice (a port the owner typed is kept).
  var PORT_OF_MODE = { router: 'wlan0', bridge: 'eth1' };
  function modeFollows() {
    var port = byId('lanInterface');
    var title = byId('wifi-title');
    var apply = function (mode, moved) {
      var bridge = mode === 'bridge';
      title.textContent = title.getAttribute(bridge ? 'data-bridge' : 'data-router');
      byId('wifi-bridge-hint').hidden = !bridge;
      byId('wifi-radio').hidden = bridge;
      var typed = port.value.trim();
      if (moved && PORT_OF_MODE[mode] && (typed === '' || typed === PORT_OF_MODE.router || typed === PORT_OF_MODE.bridge)) {
        port.value = PORT_OF_MODE[mode];
      }
    };
    each(form.querySelectorAll('input[name="networkMode"]'), function (r) {
      r.addEventListener('change', function () { if (r.checked) apply(r.value, true); });
    });
    var checked = form.querySelector('input[name="networkMode"]:checked');
    apply(checked ? checked.value : '', false);
  }

  function wanTypeFollows() {
    var select = byId('wanType');
    var show = function () { each(form.querySelectorAll('.static-only'), function (el) { el.hidden = select.value !== 'static'; }); };
    select.addEventListener('change', show);
    show();
  }

  // ---- password -----------------------------------------------------------

  var LEVELS = [
    { text: 'Type a password', cls: '' },
    { text: 'Too short: use at least 8 characters', cls: 'weak' },
    { text: 'Weak: add more characters, capitals, digits or symbols', cls: 'weak' },
    { text: 'Fair', cls: 'fair' },
    { text: 'Good', cls: 'good' },
    { text: 'Strong', cls: 'strong' }
  ];

  function passwordLevel(pw) {
    if (!pw) return 0;
    if (pw.length < 8) return 1;
    if (/^(.)\1*$/.test(pw) || /^(?:password|12345678|123456789|qwerty|abcdefgh|11111111)/i.test(pw)) return 2;
    var kinds = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^A-Za-z0-9]/].filter(function (re) { return re.test(pw); }).length;
    var score = kinds + (pw.length >= 12 ? 1 : 0) + (pw.length >= 16 ? 1 : 0);
    return score <= 1 ? 2 : Math.min(5, score + 1);
  }

  function strengthMeter() {
    var input = byId('adminPassword'), meter = byId('pw-meter'), out = byId('pw-strength');
    input.addEventListener('input', function () {
      var level = passwordLevel(input.value);
      meter.style.width = (level * 20) + '%';
      meter.className = LEVELS[level].cls;
      out.textContent = tr(LEVELS[level].text);
      out.className = 'strength ' + LEVELS[level].cls;
    });
  }

  function revealToggles() {
    each(form.querySelectorAll('[data-reveal]'), function (btn) {
      btn.addEventListener('click', function () {
        var show = btn.getAttribute('aria-pressed') !== 'true';
        btn.getAttribute('data-reveal').split(' ').forEach(function (id) { byId(id).type = show ? 'text' : 'password'; });
        btn.setAttribute('aria-pressed', show ? 'true' : 'false');
        btn.textContent = tr(show ? 'Hide' : 'Show');
      });
    });
  }

  // ---- rates --------------------------------------------------------------

  function rateTable() {
    var rows = byId('rate-rows'), template = byId('rate-row-template'), empty = byId('rates-empty');
    var refresh = function () { empty.hidden = rows.querySelector('tr') !== null; };
    rows.addEventListener('click', function (ev) {
      var btn = ev.target.closest('button.remove');
      if (!btn) return;
      btn.closest('tr').remove();
      refresh();
    });
    byId('add-rate').addEventListener('click', function () {
      var row = template.content.firstElementChild.cloneNode(true);
      rows.appendChild(row);
      refresh();
      row.querySelector('input.pesos').focus();
    });
    refresh();
  }

  // The rows' rates; a row left wholly empty is skipped. Null when a row is
  // not a price above zero and a whole number of minutes.
  function collectRates() {
    var rates = [];
    var ok = true;
    each(byId('rate-rows').querySelectorAll('tr'), function (row) {
      var pesos = row.querySelector('input.pesos'), mins = row.querySelector('input.mins');
      var p = pesos.value.trim(), m = mins.value.trim();
      pesos.classList.remove('invalid');
      mins.classList.remove('invalid');
      if (p === '' && m === '') return;
      var amount = Number(p), duration = Number(m);
      var good = true;
      if (p === '' || !isFinite(amount) || amount <= 0) { pesos.classList.add('invalid'); good = false; }
      if (m === '' || !Number.isInteger(duration) || duration < 1) { mins.classList.add('invalid'); good = false; }
      if (!good) { ok = false; return; }
      rates.push({ amountPesos: amount, durationMins: duration });
    });
    return ok ? rates : null;
  }

  // ---- messages -------------------------------------------------------------

  var summary = byId('setup-error');

  function clearProblems() {
    summary.textContent = '';
    summary.className = 'msg';
    each(form.querySelectorAll('.field-msg'), function (el) { el.textContent = ''; });
    each(form.querySelectorAll('[aria-invalid="true"]'), function (el) {
      el.removeAttribute('aria-invalid');
      el.classList.remove('invalid');
    });
  }

  // Shows `text` by the Finish button and, when it concerns one field, under
  // that field too; brings the field into view.
  function showProblem(english, fieldId, msgId) {
    var text = tr(english);
    summary.textContent = text;
    summary.className = 'msg error';
    var field = fieldId && byId(fieldId);
    if (!field) {
      summary.focus();
      return;
    }
    field.setAttribute('aria-invalid', 'true');
    field.classList.add('invalid');
    var holder = field.closest('details');
    if (holder) holder.open = true;
    var near = byId(msgId || fieldId + '-msg');
    if (near) near.textContent = text;
    field.focus();
  }

  // [field, message place] of the field a server message is about, or [].
  function fieldOfServerText(text) {
    for (var i = 0; i < SERVER_LABELS.length; i++) {
      if (text.indexOf(SERVER_LABELS[i][0]) !== -1) return SERVER_LABELS[i].slice(1);
    }
    return [];
  }

  // The first thing the owner must fix before sending, or null.
  function problemBeforeSending() {
    var pw = byId('adminPassword').value, again = byId('confirmPassword').value;
    if (!byId('setupCode').value.trim()) return ['Type the set-up code shown on the board.', 'setupCode'];
    if (!pw) return ['Choose an admin password.', 'adminPassword', 'confirmPassword-msg'];
    if (pw.length < 8) return ['The admin password needs at least 8 characters.', 'adminPassword', 'confirmPassword-msg'];
    if (utf8Length(pw) > 72) return ['The admin password is too long (at most 72 bytes).', 'adminPassword', 'confirmPassword-msg'];
    if (pw !== again) return ['The two passwords do not match. Type the same password twice.', 'confirmPassword'];
    var names = [['lanInterface', "The customers' port"], ['wanInterface', 'The Internet port']];
    for (var i = 0; i < names.length; i++) {
      var value = byId(names[i][0]).value.trim();
      if (value && !INTERFACE_NAME.test(value)) {
        return [names[i][1] + ' name may only use letters, digits, - and _ (at most 15), for example eth0.', names[i][0], 'interfaces-msg'];
      }
    }
    var phrase = byId('hotspotPassword').value;
    if (phrase && (phrase.length < 8 || phrase.length > 63)) {
      return ['A Wi-Fi pass phrase needs 8 to 63 characters, or leave it empty.', 'hotspotPassword'];
    }
    if (collectRates() === null) {
      return ['Each rate needs a price above ₱0 and a whole number of minutes (1 or more).', null, 'rates-msg'];
    }
    return null;
  }

  function requestBody() {
    var body = { setupCode: byId('setupCode').value.trim(), adminPassword: byId('adminPassword').value,
      hotspotPassword: byId('hotspotPassword').value };
    TEXT_FIELDS.forEach(function (name) { body[name] = form.elements[name].value.trim(); });
    var mode = form.querySelector('input[name="networkMode"]:checked');
    body.networkMode = mode ? mode.value : '';
    body.channel = parseInt(byId('channel').value, 10) || 0;
    body.defaultRates = collectRates() || [];
    return body;
  }

  // The admin app is served below "/admin/".
  function adminAppPath(redirect) {
    var path = typeof redirect === 'string' && redirect.charAt(0) === '/' ? redirect : '/admin';
    return path.charAt(path.length - 1) === '/' ? path : path + '/';
  }

  // ---- finished ------------------------------------------------------------

  // The admin app listens on port 3000 of the hotspot address. The page's own
  // address is offered too when the owner reached it another way (the shop's
  // network), and a fixed Internet-port address when one was set.
  function adminAddresses(body, path) {
    var lan = body.lanIp || byId('lanIp').getAttribute('placeholder') || '10.0.0.1';
    var list = ['http://' + lan + ':3000' + path];
    // The Internet-port address may carry its prefix length (a.b.c.d/nn).
    var wan = (body.wanIp || '').split('/')[0];
    if (body.wanType === 'static' && wan) list.push('http://' + wan + ':3000' + path);
    var here = location.protocol + '//' + location.host + path;
    if (location.hostname !== lan && location.hostname !== wan) list.push(here);
    return list;
  }

  function showFinished(body, redirect) {
    var path = adminAppPath(redirect);
    // An empty name keeps the machine's current one (the value the page came
    // with), never the example in the placeholder.
    byId('done-ssid').textContent = body.ssid || byId('ssid').defaultValue || '—';
    var holder = byId('done-addresses');
    holder.textContent = '';
    adminAddresses(body, path).forEach(function (address) {
      var link = document.createElement('a');
      link.href = address;
      link.textContent = address;
      holder.appendChild(link);
    });
    byId('done-open').href = path;
    form.hidden = true;
    var done = byId('setup-done');
    done.hidden = false;
    window.scrollTo(0, 0);
    done.focus();
  }

  // ---- sending -------------------------------------------------------------

  function submit(ev) {
    ev.preventDefault();
    clearProblems();
    var problem = problemBeforeSending();
    if (problem) {
      showProblem(problem[0], problem[1], problem[2]);
      if (!problem[1] && problem[2]) byId(problem[2]).textContent = tr(problem[0]);
      return;
    }
    var finish = byId('finish');
    finish.disabled = true;
    finish.textContent = tr('Saving…');
    var done = function () {
      finish.disabled = false;
      finish.textContent = tr('Finish setup');
    };
    var body = requestBody();
    fetch('/setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store'
    }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        if (res.ok && data.success === true) {
          showFinished(body, data.redirect);
          return;
        }
        done();
        var text = (data && typeof data.error === 'string' && data.error) || 'Something went wrong (' + res.status + '). Please try again.';
        if (text === 'setup already completed') text = 'This machine is set up already. Sign in on the admin page instead.';
        var about = res.status === 400 || res.status === 403 || res.status === 429 ? fieldOfServerText(text) : [];
        showProblem(text, about[0], about[1]);
      });
    }, function () {
      done();
      showProblem('No answer from the machine. Check that this phone is still on its Wi-Fi, then try again.', null);
    });
  }

  languageChoice();
  preselect(byId('wanType'), 'dhcp');
  preselect(byId('channel'), '6');
  presetMode();
  modeFollows();
  wanTypeFollows();
  strengthMeter();
  revealToggles();
  rateTable();
  form.addEventListener('submit', submit);
})();
