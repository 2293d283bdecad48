// Stand-in dashboard: exercises every desktop command and shows every page event as it arrives.
'use strict';

(() => {
  const bridge = window.varnokDesktop;
  const hasBridge = !!(bridge && typeof bridge.invoke === 'function' && typeof bridge.listen === 'function');

  const PAGE_EVENTS = [
    'desktop-notification-link',
    'tray-check-update',
    'desktop-update-progress',
    'deep-link://new-url',
  ];
  // Our own event, sent with emit/emitTo, so both event commands can be seen working.
  const ECHO_EVENT = 'dev-echo';
  const LOG_LIMIT = 200;
  const SERVICE_HOSTS = ['varnok.net', 'www.varnok.net'];

  const $ = (id) => document.getElementById(id);
  const faNumber = new Intl.NumberFormat('fa-IR');
  const faDecimal = new Intl.NumberFormat('fa-IR', { maximumFractionDigits: 1 });

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child != null) node.append(child);
    }
    return node;
  }

  function clockTime(date = new Date()) {
    return date.toLocaleTimeString('fa-IR', { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  function formatBytes(n) {
    if (n < 1024) return `${faNumber.format(n)} بایت`;
    const units = ['کیلوبایت', 'مگابایت', 'گیگابایت'];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${faDecimal.format(value)} ${units[unit]}`;
  }

  function toJson(value, indent = 2) {
    if (value === undefined) return 'undefined';
    try {
      return JSON.stringify(value, null, indent);
    } catch (e) {
      return String(value);
    }
  }

  // ---- toasts ---------------------------------------------------------------

  function toast(text, kind = 'info') {
    const node = el('div', { class: `toast toast-${kind}`, role: 'status' });
    if (typeof text === 'string') node.textContent = text;
    else node.append(text);
    $('toasts').append(node);
    setTimeout(() => node.classList.add('toast-leaving'), 4200);
    setTimeout(() => node.remove(), 4700);
  }

  // ---- command results ------------------------------------------------------

  function showPending(box, command, note) {
    box.dataset.state = 'pending';
    box.replaceChildren(
      el('div', { class: 'result-head' },
        el('span', { class: 'badge badge-pending', text: 'در انتظار پاسخ…' }),
        el('code', { dir: 'ltr', text: command })),
      note ? el('p', { class: 'pending-note', text: note }) : null);
  }

  function showOutcome(box, command, outcome, compact = false) {
    box.dataset.state = outcome.ok ? 'ok' : 'error';
    const head = el('div', { class: 'result-head' },
      el('span', { class: `badge ${outcome.ok ? 'badge-ok' : 'badge-error'}`, text: outcome.ok ? 'موفق' : 'خطا' }),
      el('code', { dir: 'ltr', text: command }),
      el('span', { class: 'muted', text: `${faNumber.format(Math.round(outcome.ms))} میلی\u200cثانیه · ${clockTime()}` }));
    let body;
    if (outcome.ok) {
      body = el('pre', { class: 'json', dir: 'ltr', text: toJson(outcome.value, compact ? 0 : 2) });
    } else if (typeof outcome.error === 'string') {
      // The program's own texts are Persian; others carry English details after a Persian lead-in.
      body = el('p', { class: 'error-text', dir: 'auto', text: outcome.error });
    } else {
      body = el('pre', { class: 'json', dir: 'ltr', text: toJson(outcome.error) });
    }
    box.replaceChildren(head, body);
  }

  function showLocalError(box, text) {
    box.dataset.state = 'error';
    box.replaceChildren(
      el('div', { class: 'result-head' }, el('span', { class: 'badge badge-error', text: 'خطای صفحه' })),
      el('p', { class: 'error-text', dir: 'auto', text }));
  }

  // Runs one command and shows its reply in `box`; `options.compact` prints the JSON on one line.
  async function call(command, args, box, options = {}) {
    if (box) showPending(box, command, options.note);
    const started = performance.now();
    let outcome;
    try {
      const value = await bridge.invoke(command, args);
      outcome = { ok: true, value, ms: performance.now() - started };
    } catch (error) {
      const text = error instanceof Error ? `${error.name}: ${error.message}` : error;
      outcome = { ok: false, error: text, ms: performance.now() - started };
    }
    if (box) showOutcome(box, command, outcome, options.compact);
    return outcome;
  }

  // ---- in-app navigation ----------------------------------------------------

  function showRoute() {
    const path = location.pathname + location.search + location.hash;
    $('current-path').textContent = path;
    $('route-home').hidden = location.pathname === '/pishkhan' && !location.search && !location.hash;
  }

  function navigateInApp(path, source) {
    try {
      history.pushState({ path }, '', path);
    } catch (error) {
      toast(`مسیر پذیرفته نشد: ${path}`, 'error');
      return;
    }
    showRoute();
    const route = $('route');
    route.classList.remove('flash');
    void route.offsetWidth; // restart the animation
    route.classList.add('flash');
    toast(el('span', {}, `رفتن به `, el('code', { dir: 'ltr', text: path }), ` (${source})`), 'ok');
  }

  // Only a path inside this page's own app is followed; anything else is just shown.
  function inAppPath(text) {
    if (typeof text !== 'string') return null;
    if (text.startsWith('/') && !text.startsWith('//')) return text;
    let url;
    try {
      url = new URL(text);
    } catch (e) {
      return null;
    }
    const ours = url.origin === location.origin || (url.protocol === 'https:' && SERVICE_HOSTS.includes(url.hostname));
    if (!ours || !url.pathname.startsWith('/pishkhan')) return null;
    return url.pathname + url.search + url.hash;
  }

  // ---- event log ------------------------------------------------------------

  let logCount = 0;

  function logEvent(name, payload) {
    const list = $('log');
    $('log-empty').hidden = true;
    logCount += 1;
    $('log-count').textContent = faNumber.format(logCount);

    // Progress arrives once per received chunk; one growing entry keeps the log readable.
    const first = list.querySelector('.log-entry');
    if (name === 'desktop-update-progress' && first && first.dataset.event === name) {
      const repeats = Number(first.dataset.repeats) + 1;
      first.dataset.repeats = String(repeats);
      first.querySelector('.log-time').textContent = clockTime();
      first.querySelector('.log-repeat').textContent = `×${faNumber.format(repeats)}`;
      first.querySelector('.log-payload').textContent = toJson(payload, 0);
      return;
    }

    const kind = PAGE_EVENTS.indexOf(name);
    const entry = el('li', { class: `log-entry log-kind-${kind < 0 ? 'other' : kind}` },
      el('div', { class: 'log-line' },
        el('time', { class: 'log-time', text: clockTime() }),
        el('code', { class: 'log-name', dir: 'ltr', text: name }),
        el('span', { class: 'log-repeat' })),
      el('pre', { class: 'log-payload', dir: 'ltr', text: toJson(payload, 0) }));
    entry.dataset.event = name;
    entry.dataset.repeats = '1';
    list.insertBefore(entry, list.querySelector('.log-entry'));
    const entries = list.querySelectorAll('.log-entry');
    for (let i = LOG_LIMIT; i < entries.length; i += 1) entries[i].remove();
  }

  function clearLog() {
    for (const entry of $('log').querySelectorAll('.log-entry')) entry.remove();
    logCount = 0;
    $('log-count').textContent = faNumber.format(0);
    $('log-empty').hidden = false;
  }

  function onPageEvent(message) {
    const name = message && message.event;
    const payload = message ? message.payload : undefined;
    logEvent(name, payload);
    switch (name) {
      case 'desktop-notification-link': {
        const path = inAppPath(payload);
        if (path) navigateInApp(path, 'از اعلان');
        break;
      }
      case 'tray-check-update':
        toast('درخواست بررسی به\u200cروزرسانی از منوی سینی رسید.');
        checkForUpdate(true);
        break;
      case 'desktop-update-progress':
        showProgress(payload);
        break;
      case 'deep-link://new-url': {
        const addresses = Array.isArray(payload) ? payload : [];
        const path = addresses.map(inAppPath).find((p) => p);
        if (path) navigateInApp(path, 'از پیوند عمیق');
        else toast(`پیوند عمیق رسید: ${addresses.join('، ')}`);
        break;
      }
      default:
        break;
    }
  }

  function listenAll() {
    const list = $('listeners');
    for (const name of [...PAGE_EVENTS, ECHO_EVENT]) {
      const item = el('li', { class: 'listener', title: 'در حال ثبت…' },
        el('span', { class: 'dot' }), el('code', { dir: 'ltr', text: name }));
      list.append(item);
      bridge.listen(name, onPageEvent).then(
        () => {
          item.classList.add('listener-ok');
          item.title = 'شنونده فعال است';
        },
        (error) => {
          item.classList.add('listener-error');
          item.title = typeof error === 'string' ? error : String(error);
        });
    }
  }

  // ---- desktop-context ------------------------------------------------------

  const CONTEXT_LABELS = {
    productName: 'نام محصول',
    version: 'نسخه',
    environment: 'محیط',
    updateChannel: 'کانال به\u200cروزرسانی',
    signingAvailable: 'امضا در دسترس',
  };

  function fillFacts(list, object, labels) {
    list.replaceChildren();
    for (const [key, value] of Object.entries(object)) {
      list.append(
        el('dt', {}, labels[key] || key, el('small', { dir: 'ltr', text: key })),
        el('dd', { dir: 'ltr', text: value === null ? 'null' : String(value) }));
    }
  }

  async function loadContext() {
    const outcome = await call('desktop-context', {}, $('context-result'), { compact: true });
    if (outcome.ok && outcome.value && typeof outcome.value === 'object') {
      fillFacts($('context-facts'), outcome.value, CONTEXT_LABELS);
      if (outcome.value.version) {
        const chip = $('version-chip');
        chip.textContent = `نسخهٔ ${outcome.value.version}`;
        chip.hidden = false;
      }
    }
  }

  // ---- background setting ---------------------------------------------------

  function showBackground(outcome) {
    if (outcome.ok && outcome.value && typeof outcome.value.enabled === 'boolean') {
      $('background-toggle').checked = outcome.value.enabled;
    }
  }

  async function loadBackground() {
    showBackground(await call('get-background-settings', {}, $('background-result')));
  }

  async function setBackground() {
    const toggle = $('background-toggle');
    const wanted = toggle.checked;
    toggle.disabled = true;
    const outcome = await call('set-background-enabled', { enabled: wanted }, $('background-result'));
    toggle.disabled = false;
    if (outcome.ok) showBackground(outcome);
    else toggle.checked = !wanted; // nothing was saved
  }

  // ---- updates --------------------------------------------------------------

  const SUMMARY_LABELS = {
    currentVersion: 'نسخهٔ کنونی',
    version: 'نسخهٔ تازه',
    date: 'تاریخ انتشار',
    target: 'سکو',
    notes: 'یادداشت\u200cها',
  };
  let checking = 0;
  let installing = false;
  let progressEvents = 0;

  async function checkForUpdate(fromTray = false) {
    const card = $('card-update');
    if (fromTray) {
      card.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
      card.classList.remove('flash');
      void card.offsetWidth;
      card.classList.add('flash');
    }
    checking += 1;
    $('update-check').disabled = true;
    const outcome = await call('check-for-update', {}, $('update-check-result'), { compact: true });
    checking -= 1;
    $('update-check').disabled = checking > 0;
    if (!outcome.ok) return;

    const summary = $('update-summary');
    const value = outcome.value;
    if (value === null) {
      summary.replaceChildren(el('p', { class: 'summary-none', text: 'نسخهٔ تازه\u200cای منتشر نشده است؛ برنامه به\u200cروز است.' }));
      return;
    }
    if (!value || typeof value !== 'object') return;
    const facts = el('dl', { class: 'facts' });
    for (const key of Object.keys(SUMMARY_LABELS)) {
      if (key === 'notes') continue;
      facts.append(
        el('dt', {}, SUMMARY_LABELS[key], el('small', { dir: 'ltr', text: key })),
        el('dd', { dir: 'ltr', text: value[key] === null || value[key] === undefined ? '—' : String(value[key]) }));
    }
    const notes = el('div', { class: 'notes' },
      el('h3', { text: SUMMARY_LABELS.notes }),
      el('p', { dir: 'auto', text: typeof value.notes === 'string' && value.notes ? value.notes : 'یادداشتی همراه این نسخه نیست.' }));
    summary.replaceChildren(
      el('p', { class: 'summary-found' }, 'نسخهٔ ', el('bdi', { dir: 'ltr', text: String(value.version) }), ' آمادهٔ نصب است.'),
      facts, notes);
    if (!installing && typeof value.version === 'string') {
      $('install-version').value = value.version;
    }
  }

  function resetProgress() {
    progressEvents = 0;
    const bar = $('progress');
    bar.classList.remove('indeterminate', 'failed', 'done');
    bar.removeAttribute('aria-valuenow');
    $('progress-fill').style.width = '0%';
    $('progress-label').textContent = 'در انتظار نخستین بخش از بسته…';
    $('progress-count').textContent = '';
  }

  function showProgress(payload) {
    if (!payload || typeof payload.downloaded !== 'number') return;
    progressEvents += 1;
    const bar = $('progress');
    const fill = $('progress-fill');
    const { downloaded, total } = payload;
    bar.classList.remove('failed');
    if (typeof total === 'number' && total > 0) {
      const percent = Math.min(100, (downloaded / total) * 100);
      bar.classList.remove('indeterminate');
      bar.classList.toggle('done', downloaded >= total);
      bar.setAttribute('aria-valuenow', String(Math.round(percent)));
      fill.style.width = `${percent}%`;
      $('progress-label').textContent =
        `${formatBytes(downloaded)} از ${formatBytes(total)} (${faNumber.format(Math.floor(percent))}٪)`;
    } else {
      // No announced length: the bar only shows that bytes keep arriving.
      bar.classList.add('indeterminate');
      bar.removeAttribute('aria-valuenow');
      fill.style.width = '';
      $('progress-label').textContent = `${formatBytes(downloaded)} دریافت شد (اندازهٔ کل نامعلوم)`;
    }
    $('progress-count').textContent = `${faNumber.format(progressEvents)} رویداد`;
  }

  async function installUpdate() {
    if (installing) return; // the program does not guard against two installs; the page does
    const expectedVersion = $('install-version').value;
    installing = true;
    $('install-run').disabled = true;
    resetProgress();
    const outcome = await call('install-update', { expectedVersion }, $('install-result'), {
      note: 'دریافت، بررسی امضا و نصب؛ اگر همه درست پیش برود پاسخی نمی\u200cآید و برنامه دوباره راه می\u200cافتد.',
    });
    installing = false;
    $('install-run').disabled = false;
    if (!outcome.ok) {
      $('progress').classList.remove('indeterminate');
      $('progress').classList.add('failed');
      if (progressEvents === 0) $('progress-label').textContent = 'دریافتی انجام نشد.';
    }
  }

  // ---- quit -----------------------------------------------------------------

  let quitArmed = null;

  function quit() {
    const button = $('quit-run');
    if (!quitArmed) {
      // Page dialogs are refused by the program, so the confirmation is a second click.
      button.textContent = 'برای خروج دوباره بزنید';
      button.classList.add('armed');
      quitArmed = setTimeout(() => {
        quitArmed = null;
        button.textContent = 'خروج';
        button.classList.remove('armed');
      }, 4000);
      return;
    }
    clearTimeout(quitArmed);
    quitArmed = null;
    button.textContent = 'خروج';
    button.classList.remove('armed');
    call('quit-application', {}, $('quit-result'));
  }

  // ---- wiring ---------------------------------------------------------------

  function newNotificationId() {
    return `dev-${Date.now().toString(36)}`;
  }

  function wire() {
    $('context-run').addEventListener('click', loadContext);
    $('background-toggle').addEventListener('change', setBackground);
    $('background-refresh').addEventListener('click', loadBackground);
    // The tray can change the setting while the window is hidden; read it again when shown.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') loadBackground();
    });

    $('open-form').addEventListener('submit', (e) => {
      e.preventDefault();
      call('open-external-url', { url: $('open-url').value }, $('open-result'));
    });
    $('open-presets').addEventListener('click', (e) => {
      const url = e.target.closest('[data-url]');
      if (url) $('open-url').value = url.dataset.url;
    });

    $('notify-id').value = newNotificationId();
    $('notify-new-id').addEventListener('click', () => {
      $('notify-id').value = newNotificationId();
    });
    $('notify-presets').addEventListener('click', (e) => {
      const preset = e.target.closest('[data-link]');
      if (preset) $('notify-link').value = preset.dataset.link;
    });
    $('notify-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const link = $('notify-link').value;
      call('show-native-notification', {
        request: {
          notificationId: $('notify-id').value,
          title: $('notify-title').value,
          body: $('notify-body').value,
          link: link === '' ? null : link,
        },
      }, $('notify-result'));
    });

    $('update-check').addEventListener('click', () => checkForUpdate(false));
    $('install-form').addEventListener('submit', (e) => {
      e.preventDefault();
      installUpdate();
    });

    $('custom-presets').addEventListener('click', (e) => {
      const preset = e.target.closest('[data-command]');
      if (!preset) return;
      $('custom-command').value = preset.dataset.command;
      $('custom-args').value = preset.dataset.args;
    });
    $('custom-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const command = $('custom-command').value.trim();
      let args;
      try {
        const text = $('custom-args').value.trim();
        args = text === '' ? {} : JSON.parse(text);
      } catch (error) {
        showLocalError($('custom-result'), `JSON آرگومان\u200cها نادرست است: ${error.message}`);
        return;
      }
      call(command, args, $('custom-result'));
    });

    $('quit-run').addEventListener('click', quit);

    $('log-clear').addEventListener('click', clearLog);
    $('emit-all').addEventListener('click', () => {
      bridge.emit(ECHO_EVENT, { via: 'emit', sentAt: new Date().toISOString() })
        .catch((error) => toast(`emit ناموفق بود: ${error}`, 'error'));
    });
    $('emit-main').addEventListener('click', () => {
      bridge.emitTo('main', ECHO_EVENT, { via: 'emitTo', sentAt: new Date().toISOString() })
        .catch((error) => toast(`emitTo ناموفق بود: ${error}`, 'error'));
    });
  }

  function disableEverything() {
    for (const control of document.querySelectorAll('main button, main input, main textarea')) {
      control.disabled = true;
    }
  }

  function start() {
    showRoute();
    $('route-home').addEventListener('click', () => navigateInApp('/pishkhan', 'دستی'));
    window.addEventListener('popstate', showRoute);

    const status = $('bridge-status');
    if (!hasBridge) {
      status.textContent = 'بیرون از برنامهٔ دسکتاپ';
      status.className = 'chip chip-warn';
      $('no-bridge').hidden = false;
      document.body.classList.add('no-bridge');
      disableEverything();
      return;
    }
    status.textContent = 'متصل به برنامهٔ دسکتاپ';
    status.className = 'chip chip-ok';
    wire();
    listenAll();
    loadContext();
    loadBackground();
  }

  start();
})();
