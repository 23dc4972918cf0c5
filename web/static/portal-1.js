// Captive portal pages: actions through the portal API and live updates
// through /ws/portal. Plain script, no framework; the page reads fine
// before this loads, the buttons come alive when it runs.
(function () {
  'use strict';
  var $ = function (sel) { return document.querySelector(sel); };
  var $$ = function (sel) { return Array.prototype.slice.call(document.querySelectorAll(sel)); };

  function clock(secs) {
    secs = Math.max(0, Math.floor(secs));
    var h = Math.floor(secs / 3600), m = Math.floor(secs % 3600 / 60), s = secs % 60;
    var mm = (h && m < 10 ? '0' : '') + m, ss = (s < 10 ? '0' : '') + s;
    return h ? h + ':' + mm + ':' + ss : mm + ':' + ss;
  }
  function spoken(mins) {
    var h = Math.floor(mins / 60), m = mins % 60, out = [];
    if (h) out.push(h + (h === 1 ? ' hr' : ' hrs'));
    if (m || !h) out.push(m + ' min');
    return out.join(' ');
  }
  function say(el, text, kind) {
    if (!el) return;
    el.textContent = text || '';
    el.className = 'msg' + (kind ? ' ' + kind : '');
  }

  // POST (or GET) to the portal API; resolves {ok, status, data}.
  function api(path, body, method) {
    var opts = { method: method || 'POST', headers: {}, credentials: 'same-origin', cache: 'no-store' };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(path, opts).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        return { ok: res.ok, status: res.status, data: data };
      });
    }, function () {
      return { ok: false, status: 0, data: { error: 'No connection. Please try again.' } };
    });
  }
  // The portal's own page, keeping what the redirect carried (the site the
  // phone asked for, offered once it is online).
  function home() { return '/' + location.search; }
  function errorText(r) { return (r.data && r.data.error) || 'Something went wrong (' + r.status + ').'; }

  // Live events, reconnecting after a drop (1 s, 2 s, 4 s ... at most 15 s).
  var handlers = {};
  function on(event, fn) { (handlers[event] = handlers[event] || []).push(fn); }
  var onReconnect = null;
  function connect(delay) {
    var proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var ws, opened = false;
    try { ws = new WebSocket(proto + location.host + '/ws/portal'); } catch (e) { return retry(); }
    ws.onopen = function () {
      if (delay && onReconnect) onReconnect();
      opened = true;
    };
    ws.onmessage = function (m) {
      var msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      (msg && handlers[msg.event] || []).forEach(function (fn) { fn(msg.data || {}); });
    };
    ws.onclose = function () { retry(); };
    function retry() {
      var next = opened ? 1000 : Math.min((delay || 500) * 2, 15000);
      setTimeout(function () { connect(next); }, next);
    }
  }

  // The coin slot: whether it is free, yours or another phone's (live from
  // the server), claim it, count each coin as it drops, show the credited
  // time as the session starts or grows.
  function coinSlot(action) {
    var btn = $('[data-action="' + action + '"]');
    if (!btn) return;
    var panel = $('#coin-panel'), credit = $('#coin-credit'), msg = $('#coin-msg'), go = $('#coin-go');
    var slotEl = $('#slot-state'), count = $('#coin-count');
    if (go) go.href = home();
    var slot = { state: 'free', secsLeft: 0 }, slotAt = Date.now();
    function showSlot() {
      var left = Math.max(0, slot.secsLeft - Math.floor((Date.now() - slotAt) / 1000));
      var state = left > 0 ? slot.state : 'free';
      if (state === 'free' && slot.state === 'yours' && !panel.hidden && left === 0) {
        panel.hidden = true;
        say(msg, 'The coin slot was released. Tap ' + btn.textContent + ' to drop more coins.');
      }
      slotEl.className = 'slot' + (state === 'busy' ? ' busy' : '');
      slotEl.textContent = state === 'yours' ? 'The coin slot is yours for ' + left + ' s.' :
        state === 'busy' ? 'Another customer is using the coin slot. Free in about ' + left + ' s.' :
        'The coin slot is free.';
    }
    function slotState(d) { slot = { state: d.state, secsLeft: d.secsLeft || 0 }; slotAt = Date.now(); showSlot(); }
    setInterval(showSlot, 1000);
    api('/api/portal/coinslot', undefined, 'GET').then(function (r) { if (r.ok) slotState(r.data); });
    on('coinslot:state', slotState);
    btn.addEventListener('click', function () {
      btn.disabled = true;
      say(msg, '');
      api('/api/portal/' + action).then(function (r) {
        btn.disabled = false;
        if (!r.ok) return say(msg, errorText(r), 'error');
        panel.hidden = false;
        credit.textContent = '';
        count.textContent = '';
        api('/api/portal/coinslot', undefined, 'GET').then(function (s) { if (s.ok) slotState(s.data); });
      });
    });
    on('coin:inserted', function (d) {
      panel.hidden = false;
      count.textContent = '\u20b1' + d.totalPesos + ' \u2192 ' + (d.minutes > 0 ? spoken(d.minutes) : 'not enough yet');
    });
    function credited(d) {
      if (panel.hidden) return;
      var secs = d.remainingSecs || 0;
      credit.textContent = 'Credited! Time left: ' + clock(secs);
      if (go) go.hidden = false;
    }
    on('session:start', credited);
    on('session:extend', credited);
    on('coinslot:displaced', function (d) {
      panel.hidden = true;
      var when = d.secsLeft ? ' The slot is free again in about ' + d.secsLeft + ' s.' : '';
      say(msg, (d.message || 'Another customer claimed the coinslot') +
        '. Coins dropped now go to them.' + when + ' Tap ' + btn.textContent + ' again when the slot is free.', 'error');
    });
  }

  function vouchers() {
    $$('[data-form="voucher"]').forEach(function (form) {
      var msg = form.parentNode.querySelector('[data-msg="voucher"]');
      var input = form.querySelector('input[name="code"]');
      var btn = form.querySelector('button');
      form.addEventListener('submit', function (ev) {
        ev.preventDefault();
        var code = input.value.trim();
        if (!code) { say(msg, 'Type the code printed on your voucher.', 'error'); input.focus(); return; }
        btn.disabled = true;
        say(msg, 'Checking...');
        api('/api/portal/voucher', { code: code }).then(function (r) {
          btn.disabled = false;
          if (!r.ok) return say(msg, errorText(r), 'error');
          say(msg, 'Voucher accepted: ' + spoken(r.data.durationMins) + ' added.', 'ok');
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
      api('/api/portal/free-time').then(function (r) {
        if (!r.ok) { btn.disabled = false; return say($('#free-msg'), errorText(r), 'error'); }
        location.href = home();
      });
    });
  }

  function statusPage(card) {
    var clockEl = $('#clock'), state = $('#state'), msg = $('#status-msg');
    var pauseBtn = $('[data-action="pause"]'), resumeBtn = $('[data-action="resume"]');
    var online = $('#online');
    var remaining = parseInt(card.getAttribute('data-remaining'), 10) || 0;
    var paused = card.getAttribute('data-paused') === 'true';
    var ended = false, lastTick = 0;

    function show() {
      clockEl.textContent = clock(remaining);
      card.classList.toggle('paused', paused);
      state.textContent = ended ? 'Session ended.' : paused ? 'Paused: your time is saved.' : 'Connected. Enjoy the Internet!';
      pauseBtn.hidden = paused || ended;
      resumeBtn.hidden = !paused || ended;
      if (online) online.hidden = paused || ended;
    }
    function end() {
      ended = true;
      remaining = 0;
      card.classList.add('over');
      $('#controls').hidden = true;
      $('#buy').hidden = true;
      $('#ended').hidden = false;
      show();
    }
    // The server's ticks are the truth; between them (or while the socket is
    // down) the page counts on its own.
    setInterval(function () {
      if (ended || paused || Date.now() - lastTick < 1500) return;
      if (remaining > 0) remaining -= 1;
      show();
    }, 1000);

    on('session:tick', function (d) { lastTick = Date.now(); remaining = d.remainingSecs; paused = false; show(); });
    on('session:pause', function (d) { remaining = d.remainingSecs; paused = true; show(); });
    on('session:resume', function (d) { remaining = d.remainingSecs; paused = false; show(); });
    on('session:expire', end);
    on('session:kick', end);
    var extended = function (d) { remaining = d.remainingSecs; show(); };
    on('session:extend', extended);
    on('session:start', extended);
    onReconnect = function () {
      api('/api/portal/session', undefined, 'GET').then(function (r) {
        if (!r.ok) return;
        if (!r.data.active) return end();
        remaining = r.data.remainingSecs;
        paused = !!(r.data.session && r.data.session.isPaused);
        show();
      });
    };

    function toggle(btn, path, nowPaused) {
      btn.addEventListener('click', function () {
        btn.disabled = true;
        say(msg, '');
        api(path).then(function (r) {
          btn.disabled = false;
          if (!r.ok) return say(msg, errorText(r), 'error');
          paused = nowPaused;
          show();
        });
      });
    }
    toggle(pauseBtn, '/api/portal/pause', true);
    toggle(resumeBtn, '/api/portal/resume', false);
    show();
  }

  function start() {
    var card = $('#status');
    if (card) {
      statusPage(card);
      coinSlot('insert-money');
    } else {
      coinSlot('claim-coinslot');
      freeTime();
      $$('.rate .time').forEach(function (el) {
        var mins = parseInt(el.getAttribute('data-mins'), 10);
        if (mins > 0) el.textContent = spoken(mins);
      });
    }
    vouchers();
    $$('button[disabled]').forEach(function (b) { b.disabled = false; });
    connect(0);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
