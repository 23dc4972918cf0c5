// Captive portal pages: actions through the portal API and live updates
// through /ws/portal. Plain ES5 with XMLHttpRequest, no framework, so the
// oldest phone browsers still in use run it; the page reads fine before this
// loads, the buttons come alive when it runs.
(function () {
  'use strict';
  function $(sel) { return document.querySelector(sel); }
  function $$(sel) { return Array.prototype.slice.call(document.querySelectorAll(sel)); }
  function each(list, fn) { for (var i = 0; i < list.length; i++) fn(list[i], i); }

  // Every text the script writes, in both languages. The server renders the
  // page's own texts in the language the phone asked for (or the switch set).
  var TEXTS = {
    en: {
      hr: 'hr', hrs: 'hrs', min: 'min', sec: 'sec',
      ends: 'ends {t}',
      connected: 'Connected. Enjoy the Internet!',
      disconnected: 'You are offline now.',
      paused: 'Paused: your time is saved.',
      pausedOwner: 'The owner paused your time. It is saved; it runs again when they resume it.',
      resumedOwner: 'The owner resumed your time.',
      pausedAway: 'Your time was paused because your phone left. It is saved and runs again when you come back.',
      resumedAway: 'Welcome back! Your time is running again.',
      upTitle: 'Your time is up',
      upNote: 'Thank you! Buy more time to go back online.',
      dataNote: 'Thank you! Buy more data to go back online.',
      buyTime: 'Buy more time',
      buyData: 'Buy more data',
      dataTitle: 'Your data is used up',
      kickTitle: 'The owner ended your session',
      kickNote: 'Ask the shop owner if you think this is a mistake.',
      dataLine: 'Data: {used} MB used \u00b7 {left} MB left',
      slotYours: 'The coin slot is yours for {n} s.',
      slotBusy: 'Another customer is using the coin slot. Free in about {n} s.',
      slotFree: 'The coin slot is free.',
      slotOffline: '{name} (not connected)',
      slotReleased: 'The coin slot was released. Tap {b} to drop more coins.',
      notEnough: 'not enough yet',
      lastCoin: 'Last coin: \u20b1{p} \u00b7 {n} coins so far',
      lastCoinOne: 'Coin received: \u20b1{p}',
      credited: 'Credited! {t} of Internet time.',
      creditedData: 'Credited! {mb} MB of data, usable for {t}.',
      kept: '\u20b1{p} kept for your next purchase',
      slotTaken: 'Another customer is using the coin slot. Try again in about {secsLeft} s.',
      typeCode: 'Type the code printed on your voucher.',
      checking: 'Checking...',
      voucherOk: 'Voucher accepted: {t} added.',
      voucherOkData: 'Voucher accepted: {mb} MB, usable for {t}.',
      badCode: 'This code is not valid \u2014 check the letters.',
      usedCode: 'This voucher was already used.',
      expiredCode: 'This voucher has expired.',
      retryCode: 'Please type the code again.',
      voucherNoStart: 'Your voucher was accepted but the Internet did not start. Please tell the shop owner.',
      voucherFailed: 'The voucher could not be checked. Please try again.',
      noPayments: 'This machine cannot take payments right now. Please tell the shop owner.',
      unknownPhone: 'Your phone could not be recognised. Turn Wi-Fi off and on, then try again.',
      noSession: 'You have no time running. Buy time first.',
      alreadyPaused: 'Your time is already paused.',
      notPaused: 'Your time is already running.',
      freeOff: 'Free time is not offered right now.',
      freeUsed: 'You already used your free time today. Come back tomorrow!',
      hasSession: 'You already have time running.',
      noStart: 'Your time could not be started. Please tell the shop owner.',
      offline: 'No connection to the machine. Please try again.',
      oops: 'Something went wrong. Please try again.'
    },
    fil: {
      hr: 'oras', hrs: 'oras', min: 'min', sec: 'seg',
      ends: 'hanggang {t}',
      connected: 'Connected ka na. Enjoy!',
      disconnected: 'Offline ka na ngayon.',
      paused: 'Naka-pause: naka-save ang oras mo.',
      pausedOwner: 'Pinause ng may-ari ang oras mo. Naka-save ito; tuloy ulit pag in-resume nila.',
      resumedOwner: 'Itinuloy ng may-ari ang oras mo.',
      pausedAway: 'Naka-pause ang oras mo kasi umalis ang phone mo. Naka-save ito; tuloy ulit pag bumalik ka.',
      resumedAway: 'Welcome back! Tuloy na ulit ang oras mo.',
      upTitle: 'Ubos na ang oras mo',
      upNote: 'Salamat! Bumili ulit ng oras para maka-online.',
      dataNote: 'Salamat! Bumili ulit ng data para maka-online.',
      buyTime: 'Bumili ulit ng oras',
      buyData: 'Bumili ulit ng data',
      dataTitle: 'Ubos na ang data mo',
      kickTitle: 'Tinapos ng may-ari ang session mo',
      kickNote: 'Magtanong sa may-ari kung sa tingin mo ay nagkamali ito.',
      dataLine: 'Data: {used} MB nagamit \u00b7 {left} MB natitira',
      slotYours: 'Sa iyo ang coin slot, {n} seg pa.',
      slotBusy: 'May ibang gumagamit ng coin slot. Bakante ulit sa mga {n} seg.',
      slotFree: 'Bakante ang coin slot.',
      slotOffline: '{name} (hindi konektado)',
      slotReleased: 'Binitawan na ang coin slot. Pindutin ang {b} para maghulog ulit.',
      notEnough: 'kulang pa',
      lastCoin: 'Huling coin: \u20b1{p} \u00b7 {n} coins na',
      lastCoinOne: 'Pumasok ang coin: \u20b1{p}',
      credited: 'Pasok na! {t} na Internet.',
      creditedData: 'Pasok na! {mb} MB na data, magagamit sa loob ng {t}.',
      kept: '\u20b1{p} nakatabi para sa susunod mong bili',
      slotTaken: 'May ibang customer na gumagamit ng coin slot. Subukan ulit sa mga {secsLeft} seg.',
      typeCode: 'I-type ang code na nakasulat sa voucher mo.',
      checking: 'Sandali lang...',
      voucherOk: 'Tanggap ang voucher: {t} nadagdag.',
      voucherOkData: 'Tanggap ang voucher: {mb} MB, magagamit sa loob ng {t}.',
      badCode: 'Mali ang code \u2014 tingnan ulit ang mga letra.',
      usedCode: 'Nagamit na ang voucher na ito.',
      expiredCode: 'Expired na ang voucher na ito.',
      retryCode: 'Paki-type ulit ang code.',
      voucherNoStart: 'Tanggap ang voucher pero hindi nag-start ang Internet. Pakisabi sa may-ari.',
      voucherFailed: 'Hindi ma-check ang voucher. Subukan ulit.',
      noPayments: 'Hindi muna makatanggap ng bayad ang makina. Pakisabi sa may-ari.',
      unknownPhone: 'Hindi makilala ang phone mo. I-off at i-on ang Wi-Fi, tapos subukan ulit.',
      noSession: 'Wala kang oras na tumatakbo. Bumili muna ng oras.',
      alreadyPaused: 'Naka-pause na ang oras mo.',
      notPaused: 'Tumatakbo na ang oras mo.',
      freeOff: 'Walang libreng oras ngayon.',
      freeUsed: 'Nagamit mo na ang libreng oras ngayong araw. Balik ka bukas!',
      hasSession: 'May oras ka pang tumatakbo.',
      noStart: 'Hindi ma-start ang oras mo. Pakisabi sa may-ari.',
      offline: 'Walang connection sa makina. Subukan ulit.',
      oops: 'May problema. Subukan ulit.'
    }
  };
  // The server's error texts, as the customer should read them; the first
  // entry the error contains wins.
  var ERRORS = [
    ['voucher not found', 'badCode'],
    ['voucher already used', 'usedCode'],
    ['voucher has expired', 'expiredCode'],
    ['voucher code is required', 'typeCode'],
    ['voucher changed while', 'retryCode'],
    ['voucher redeemed but', 'voucherNoStart'],
    ['failed to redeem voucher', 'voucherFailed'],
    ['cannot take payments', 'noPayments'],
    ['unable to identify client', 'unknownPhone'],
    ['no active session', 'noSession'],
    ['is already paused', 'alreadyPaused'],
    ['is not paused', 'notPaused'],
    ['free time is not enabled', 'freeOff'],
    ['free time already claimed', 'freeUsed'],
    ['already have an active session', 'hasSession'],
    ['failed to start session', 'noStart'],
    ['coin slot in use', 'slotTaken']
  ];

  var lang = document.documentElement.getAttribute('lang') === 'fil' ? 'fil' : 'en';
  function t(key, args) {
    var text = TEXTS[lang][key] || TEXTS.en[key] || '';
    return text.replace(/\{(\w+)\}/g, function (all, name) { return args && name in args ? args[name] : all; });
  }

  // The language switch: remembered in a cookie (which the server reads for
  // the first paint) and in localStorage (which outlives cleared cookies).
  function remember(value) {
    document.cookie = 'lang=' + value + '; path=/; max-age=31536000';
    try { window.localStorage.setItem('lang', value); } catch (e) { /* private mode */ }
  }
  function languages() {
    each($$('[data-lang]'), function (btn) {
      btn.addEventListener('click', function () {
        var value = btn.getAttribute('data-lang');
        remember(value);
        if (value !== lang) location.reload();
      });
    });
    // A choice kept only in localStorage goes back into the cookie, once:
    // the reload happens only when the cookie took, so it cannot loop.
    var kept = null;
    try { kept = window.localStorage.getItem('lang'); } catch (e) { /* private mode */ }
    if ((kept === 'fil' || kept === 'en') && kept !== lang && !/(^|;\s*)lang=/.test(document.cookie)) {
      document.cookie = 'lang=' + kept + '; path=/; max-age=31536000';
      if (/(^|;\s*)lang=/.test(document.cookie)) location.reload();
    }
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  // The running clock with its units: "1h 05m 09s", "4m 30s", "45s".
  function clock(secs) {
    secs = Math.max(0, Math.floor(secs));
    var h = Math.floor(secs / 3600), m = Math.floor(secs % 3600 / 60), s = secs % 60;
    if (h) return h + 'h ' + pad(m) + 'm ' + pad(s) + 's';
    if (m) return m + 'm ' + pad(s) + 's';
    return s + 's';
  }
  // A span in words: "1 hr 10 min", "45 min".
  function spoken(mins) {
    var h = Math.floor(mins / 60), m = mins % 60, out = [];
    if (h) out.push(h + ' ' + t(h === 1 ? 'hr' : 'hrs'));
    if (m || !h) out.push(m + ' ' + t('min'));
    return out.join(' ');
  }
  // What a running total buys: the time, and for data the megabytes first.
  function bought(d) { return d.dataMb > 0 ? d.dataMb + ' MB \u00b7 ' + spoken(d.minutes) : spoken(d.minutes); }
  function spokenSecs(secs) { return secs < 60 ? Math.max(0, secs) + ' ' + t('sec') : spoken(Math.floor(secs / 60)); }
  // A wall-clock time on the phone's own clock: "3:45 PM".
  function timeOfDay(date) {
    var h = date.getHours();
    return (h % 12 || 12) + ':' + pad(date.getMinutes()) + ' ' + (h < 12 ? 'AM' : 'PM');
  }
  function megabytes(bytes) {
    var mb = Math.max(0, bytes) / 1048576;
    return mb < 10 ? (Math.floor(mb * 10) / 10).toFixed(1) : String(Math.floor(mb));
  }
  function now() { return new Date().getTime(); }
  // Pesos as the page writes them: "1", "2.50".
  function pesos(p) { return p % 1 === 0 ? String(p) : Number(p).toFixed(2); }
  function say(el, text, kind) {
    if (!el) return;
    el.textContent = text || '';
    el.className = 'msg' + (kind ? ' ' + kind : '');
  }

  // One request to the portal API; `done` gets {ok, status, data}.
  function api(path, body, method, done) {
    var xhr = new XMLHttpRequest();
    xhr.open(method || 'POST', path, true);
    xhr.setRequestHeader('Cache-Control', 'no-store');
    if (body !== undefined) xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      var data = {};
      try { data = JSON.parse(xhr.responseText) || {}; } catch (e) { /* not JSON */ }
      done({ ok: xhr.status >= 200 && xhr.status < 300, status: xhr.status, data: data });
    };
    xhr.send(body === undefined ? null : JSON.stringify(body));
  }
  function get(path, done) { api(path, undefined, 'GET', done); }
  // The portal's own page, keeping what the redirect carried (the site the
  // phone asked for, offered once it is online).
  function home() { return '/' + location.search; }
  function errorText(r) {
    if (r.status === 0) return t('offline');
    var text = String((r.data && r.data.error) || '');
    for (var i = 0; i < ERRORS.length; i++) {
      if (text.indexOf(ERRORS[i][0]) !== -1) return t(ERRORS[i][1], r.data);
    }
    return t('oops');
  }

  // Live events, reconnecting after a drop (1 s, 2 s, 4 s ... at most 15 s).
  var handlers = {};
  function on(event, fn) { (handlers[event] = handlers[event] || []).push(fn); }
  var reconnected = [];
  function connect(delay) {
    if (!window.WebSocket) return;
    var proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var ws, opened = false;
    function retry() {
      var next = opened ? 1000 : Math.min((delay || 500) * 2, 15000);
      setTimeout(function () { connect(next); }, next);
    }
    try { ws = new WebSocket(proto + location.host + '/ws/portal'); } catch (e) { return retry(); }
    ws.onopen = function () {
      if (delay) each(reconnected, function (fn) { fn(); });
      opened = true;
    };
    ws.onmessage = function (m) {
      var msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      each((msg && handlers[msg.event]) || [], function (fn) { fn(msg.data || {}); });
    };
    ws.onclose = retry;
  }

  // The coin slot: free, yours or another phone's, live from the server and
  // counted down here between its updates. The panel and both buttons follow
  // that one state, so the page never says two things at once: while another
  // phone holds the slot the button waits, while it is yours the panel asks
  // for coins, and whatever the coins bought is said when they are credited.
  function coinSlot(action) {
    var btn = $('[data-action="' + action + '"]');
    if (!btn) return;
    var panel = $('#coin-panel'), credit = $('#coin-credit'), msg = $('#coin-msg'), go = $('#coin-go');
    var slotEl = $('#slot-state'), count = $('#coin-count'), last = $('#coin-last'), kept = $('#coin-kept');
    var done = $('[data-action="release-coinslot"]');
    var label = btn.textContent, coins = 0, claiming = false, wasMine = false, quiet = false;
    if (go) go.href = home();
    var slot = { state: 'free', secsLeft: 0 }, slotAt = now();
    // Where the machine has coin-slot units, the customer picks the slot
    // they are at ('' is the machine's own); events of other slots pass by.
    var pick = $('#slot-pick'), chosen = '', picked = false;
    function showSlots(list, held) {
      if (!pick) return;
      pick.hidden = !(list && list.length > 1);
      if (pick.hidden) return;
      if (held !== '' || !picked) chosen = held || chosen;
      var box = pick.querySelector('.slots');
      box.textContent = '';
      each(list, function (s) {
        var row = document.createElement('label'), input = document.createElement('input');
        input.type = 'radio';
        input.name = 'slot';
        input.value = s.slot;
        input.checked = s.slot === chosen;
        input.addEventListener('change', function () {
          chosen = input.value;
          picked = true;
          askSlot();
        });
        row.appendChild(input);
        row.appendChild(document.createTextNode(' ' + (s.online === false ? t('slotOffline', { name: s.name }) : s.name)));
        box.appendChild(row);
      });
    }
    // The state of the chosen slot, from the list the server sent.
    function chosenState(list) {
      for (var i = 0; i < list.length; i++) {
        var s = list[i];
        if (s.slot === chosen) return { state: s.held ? 'yours' : s.busy ? 'busy' : 'free', secsLeft: s.secsLeft };
      }
      return { state: 'free', secsLeft: 0 };
    }
    function showSlot() {
      var left = Math.max(0, slot.secsLeft - Math.floor((now() - slotAt) / 1000));
      var state = left > 0 ? slot.state : 'free';
      var mine = state === 'yours';
      // A claim that lapsed on its own is said once; one ended by "Done" or
      // by a purchase is not (the credit says what happened).
      if (wasMine && !mine && !quiet) say(msg, t('slotReleased', { b: label }));
      wasMine = mine;
      panel.hidden = !mine;
      btn.disabled = claiming || state === 'busy';
      if (done) done.disabled = !mine;
      slotEl.className = state === 'free' ? 'slot' : 'slot ' + state;
      slotEl.textContent = mine ? t('slotYours', { n: left }) :
        state === 'busy' ? t('slotBusy', { n: left }) : t('slotFree');
    }
    function slotState(d) {
      if (d.slots) {
        showSlots(d.slots, d.slot || '');
        var at = chosenState(d.slots);
        d = { state: at.state, secsLeft: at.secsLeft, keptPesos: d.keptPesos };
      } else if ((d.slot || '') !== chosen) {
        return;
      }
      slot = { state: d.state, secsLeft: d.secsLeft || 0 };
      slotAt = now();
      if ('keptPesos' in d) showKept(d.keptPesos);
      showSlot();
    }
    function showKept(p) {
      if (!kept) return;
      kept.hidden = !(p > 0);
      if (p > 0) kept.textContent = t('kept', { p: pesos(p) });
    }
    function askSlot() { get('/api/portal/coinslot', function (r) { if (r.ok) slotState(r.data); }); }
    setInterval(showSlot, 1000);
    askSlot();
    reconnected.push(askSlot);
    on('coinslot:state', slotState);
    btn.addEventListener('click', function () {
      claiming = true;
      showSlot();
      say(msg, '');
      // With time and data both on sale, the page asks which one the coins buy.
      var choice = $('input[name="buys"]:checked'), body;
      if (choice) body = { buys: choice.value };
      if (pick && !pick.hidden) (body = body || {}).slot = chosen;
      api('/api/portal/' + action, body, 'POST', function (r) {
        claiming = false;
        if (!r.ok) {
          say(msg, errorText(r), 'error');
          if (r.status === 409) slotState({ state: 'busy', secsLeft: r.data.secsLeft || 0 });
          return;
        }
        quiet = false;
        credit.textContent = '';
        count.textContent = '';
        last.textContent = '';
        coins = 0;
        if (go) go.hidden = true;
        askSlot();
      });
    });
    if (done) {
      done.addEventListener('click', function () {
        quiet = true;
        done.disabled = true;
        api('/api/portal/release-coinslot', undefined, 'POST', function (r) {
          if (!r.ok) say(msg, errorText(r), 'error');
          askSlot();
        });
      });
    }
    on('coin:inserted', function (d) {
      coins += 1;
      count.textContent = '\u20b1' + d.totalPesos + ' \u2192 ' + (d.minutes > 0 ? bought(d) : t('notEnough'));
      last.textContent = coins === 1 ? t('lastCoinOne', { p: d.amount }) : t('lastCoin', { p: d.amount, n: coins });
      showKept(0);
    });
    // Told on every page of the phone, whatever it showed when the coins
    // were converted.
    on('coin:credited', function (d) {
      quiet = true;
      coins = 0;
      say(msg, '');
      credit.textContent = d.dataMb > 0 ? t('creditedData', { mb: d.dataMb, t: spoken(d.minutes) }) :
        t('credited', { t: spoken(d.minutes) });
      showKept(d.keptPesos);
      if (go) go.hidden = false;
    });
    on('coin:kept', function (d) { showKept(d.keptPesos); });
  }

  function vouchers() {
    each($$('[data-form="voucher"]'), function (form) {
      var msg = form.parentNode.querySelector('[data-msg="voucher"]');
      var input = form.querySelector('input[name="code"]');
      var btn = form.querySelector('button');
      form.addEventListener('submit', function (ev) {
        ev.preventDefault();
        var code = input.value.replace(/^\s+|\s+$/g, '');
        if (!code) { say(msg, t('typeCode'), 'error'); input.focus(); return; }
        btn.disabled = true;
        say(msg, t('checking'));
        api('/api/portal/voucher', { code: code }, 'POST', function (r) {
          btn.disabled = false;
          if (!r.ok) return say(msg, errorText(r), 'error');
          say(msg, r.data.dataMb > 0 ? t('voucherOkData', { mb: r.data.dataMb, t: spoken(r.data.durationMins) }) :
            t('voucherOk', { t: spoken(r.data.durationMins) }), 'ok');
          setTimeout(function () { location.href = home(); }, 600);
        });
      });
    });
  }

  function freeTime() {
    var btn = $('[data-action="free-time"]');
    if (!btn) return;
    btn.addEventListener('click', function () {
      btn.disabled = true;
      api('/api/portal/free-time', undefined, 'POST', function (r) {
        if (!r.ok) { btn.disabled = false; return say($('#free-msg'), errorText(r), 'error'); }
        location.href = home();
      });
    });
  }

  function statusPage(card) {
    var clockEl = $('#clock'), dataLeft = $('#data-left'), ends = $('#ends'), state = $('#state'), msg = $('#status-msg'), dataUse = $('#data-use');
    var pauseBtn = $('[data-action="pause"]'), resumeBtn = $('[data-action="resume"]');
    var online = $('#online');
    var remaining = parseInt(card.getAttribute('data-remaining'), 10) || 0;
    var paused = card.getAttribute('data-paused') === 'true';
    var limit = parseInt(card.getAttribute('data-limit'), 10) || 0;
    var used = parseInt(card.getAttribute('data-used'), 10) || 0;
    var ended = false, lastTick = 0, asked = 0, note = '';
    // Why the time is paused or runs again, said in words when it was not
    // this page's own button: the owner did it, or the phone left or came back.
    var PAUSE_NOTES = { owner: 'pausedOwner', away: 'pausedAway' };
    var RESUME_NOTES = { owner: 'resumedOwner', away: 'resumedAway' };
    function noteFor(notes, reason) { return notes[reason] ? t(notes[reason]) : ''; }
    if (paused) note = noteFor(PAUSE_NOTES, card.getAttribute('data-pause-reason'));

    function show() {
      clockEl.textContent = clock(remaining);
      // Amber under five minutes, red under one.
      card.className = 'card status' + (paused ? ' paused' : '') + (ended ? ' over' : '') +
        (!ended && !paused && remaining < 60 ? ' last' : !ended && !paused && remaining < 300 ? ' low' : '');
      ends.textContent = ended || paused ? '' : t('ends', { t: timeOfDay(new Date(new Date().getTime() + remaining * 1000)) });
      state.textContent = ended ? t('disconnected') : note || (paused ? t('paused') : t('connected'));
      pauseBtn.hidden = paused || ended;
      resumeBtn.hidden = !paused || ended;
      if (online) online.hidden = paused || ended;
      dataUse.hidden = !(limit > 0) || ended;
      if (limit > 0) dataUse.textContent = t('dataLine', { used: megabytes(used), left: megabytes(limit - used) });
      // A data session leads with its megabytes; the time is how long they last.
      if (dataLeft && limit > 0) dataLeft.textContent = ended ? '0 MB' : megabytes(limit - used) + ' MB';
    }
    // How the session ended: 'kick' (the owner), 'data' (its data limit
    // reached) or anything else (its time ran out).
    function end(how) {
      var kicked = how === 'kick';
      ended = true;
      remaining = 0;
      note = '';
      $('#controls').hidden = true;
      $('#buy').hidden = true;
      $('#ended-title').textContent = t(kicked ? 'kickTitle' : how === 'data' ? 'dataTitle' : 'upTitle');
      $('#ended-note').textContent = t(kicked ? 'kickNote' : limit > 0 ? 'dataNote' : 'upNote');
      $('#ended-buy').textContent = t(limit > 0 ? 'buyData' : 'buyTime');
      $('#ended').hidden = false;
      show();
    }
    // The server's ticks are the truth; between them (or while the socket is
    // down) the page counts on its own.
    setInterval(function () {
      if (ended || paused || new Date().getTime() - lastTick < 1500) return;
      if (remaining > 0) remaining -= 1;
      show();
    }, 1000);

    // A pause or resume this page asked for in the last few seconds needs no note.
    function askedHere() { return new Date().getTime() - asked < 5000; }
    on('session:tick', function (d) {
      lastTick = new Date().getTime();
      remaining = d.remainingSecs;
      if (d.dataLimit > 0) limit = d.dataLimit;
      if (d.dataUsed >= 0) used = d.dataUsed;
      if (paused) note = '';  // a pause's words do not outlive it
      paused = false;
      show();
    });
    on('session:pause', function (d) {
      remaining = d.remainingSecs; paused = true; note = askedHere() ? '' : noteFor(PAUSE_NOTES, d.reason); show();
    });
    on('session:resume', function (d) {
      remaining = d.remainingSecs; paused = false; note = askedHere() ? '' : noteFor(RESUME_NOTES, d.reason); show();
    });
    on('session:expire', function (d) { end(d && d.reason); });
    on('session:kick', function () { end('kick'); });
    function extended(d) { remaining = d.remainingSecs; show(); }
    on('session:extend', extended);
    on('session:start', extended);
    reconnected.push(function () {
      get('/api/portal/session', function (r) {
        if (!r.ok) return;
        if (!r.data.active) return end('time');
        var session = r.data.session || {};
        remaining = r.data.remainingSecs;
        paused = !!session.isPaused;
        note = paused ? noteFor(PAUSE_NOTES, session.pauseReason) : '';
        if (session.dataLimitBytes > 0) limit = session.dataLimitBytes;
        if (session.dataUsedBytes > used) used = session.dataUsedBytes;
        show();
      });
    });

    function toggle(btn, path, nowPaused) {
      btn.addEventListener('click', function () {
        btn.disabled = true;
        asked = new Date().getTime();
        say(msg, '');
        api(path, undefined, 'POST', function (r) {
          btn.disabled = false;
          if (!r.ok) return say(msg, errorText(r), 'error');
          paused = nowPaused;
          note = '';
          show();
        });
      });
    }
    toggle(pauseBtn, '/api/portal/pause', true);
    toggle(resumeBtn, '/api/portal/resume', false);
    show();
  }

  function start() {
    languages();
    // The buttons come alive now; the coin slot's then follow its state.
    each($$('button[disabled]'), function (b) { b.disabled = false; });
    var card = $('#status');
    if (card) {
      statusPage(card);
      coinSlot('insert-money');
    } else {
      coinSlot('claim-coinslot');
      freeTime();
    }
    each($$('.rate .time'), function (el) {
      var mins = parseInt(el.getAttribute('data-mins'), 10);
      if (mins > 0) el.textContent = spoken(mins);
    });
    vouchers();
    connect(0);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
