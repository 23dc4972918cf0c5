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

  // ---- choices preset from the configuration ----------------------------

  // Selects the configured value, adding it when the list does not offer it.
  function preselect(select, fallback) {
    var value = select.getAttribute('data-value');
    if (!value || value === '0') value = fallback;
    var known = Array.prototype.some.call(select.options, function (o) { return o.value === value; });
    if (!known) {
      var option = document.createElement('option');
      option.value = value;
      option.textContent = value + ' (current)';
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
      title.textContent = 'Keep the current mode: ' + current;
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
      out.textContent = LEVELS[level].text;
      out.className = 'strength ' + LEVELS[level].cls;
    });
  }

  function revealToggles() {
    each(form.querySelectorAll('[data-reveal]'), function (btn) {
      btn.addEventListener('click', function () {
        var show = btn.getAttribute('aria-pressed') !== 'true';
        btn.getAttribute('data-reveal').split(' ').forEach(function (id) { byId(id).type = show ? 'text' : 'password'; });
        btn.setAttribute('aria-pressed', show ? 'true' : 'false');
        btn.textContent = show ? 'Hide' : 'Show';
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
  function showProblem(text, fieldId, msgId) {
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
    byId('done-ssid').textContent = body.ssid || byId('ssid').getAttribute('placeholder') || '';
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
      if (!problem[1] && problem[2]) byId(problem[2]).textContent = problem[0];
      return;
    }
    var finish = byId('finish');
    finish.disabled = true;
    finish.textContent = 'Saving…';
    var done = function () {
      finish.disabled = false;
      finish.textContent = 'Finish setup';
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
