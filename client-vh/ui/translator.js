// The translator: texts by dotted key in the chosen language, Spanish behind every missing one.
(function () {
  'use strict';
  var table = window.__I18N_MESSAGES || { es: {}, en: {} };
  var codes = ['es', 'en'];
  var storeKey = 'larkspool_lang';

  function firstLanguage() {
    var stored;
    try {
      stored = window.localStorage.getItem(storeKey);
    } catch (e) {
      return 'es';
    }
    if (stored === 'es' || stored === 'en') return stored;
    var wanted = String(navigator.language || '').toLowerCase();
    for (var i = 0; i < codes.length; i++) if (wanted.indexOf(codes[i]) === 0) return codes[i];
    return 'en';
  }

  var lang = firstLanguage();

  function t(key) {
    var mine = table[lang] || table.es || {};
    if (Object.prototype.hasOwnProperty.call(mine, key)) return mine[key];
    var es = table.es || {};
    if (Object.prototype.hasOwnProperty.call(es, key)) return es[key];
    return key;
  }

  function each(root, attr, apply) {
    var list = root.querySelectorAll('[' + attr + ']');
    for (var i = 0; i < list.length; i++) apply(list[i], t(list[i].getAttribute(attr)));
  }

  function applyI18n(root) {
    var scope = root || document;
    each(scope, 'data-i18n', function (el, text) { el.textContent = text; });
    each(scope, 'data-i18n-html', function (el, text) { el.innerHTML = text; });
    each(scope, 'data-i18n-title', function (el, text) { el.setAttribute('title', text); });
    each(scope, 'data-i18n-ph', function (el, text) { el.setAttribute('placeholder', text); });
    var cards = document.querySelectorAll('.langcard[data-lang]');
    for (var i = 0; i < cards.length; i++) {
      var active = cards[i].getAttribute('data-lang') === lang;
      cards[i].classList.toggle('is-active', active);
      cards[i].setAttribute('aria-selected', active ? 'true' : 'false');
    }
    var current = document.getElementById('lang-current');
    if (current) current.textContent = t('lang.' + lang);
    document.documentElement.setAttribute('lang', lang);
  }

  function setLang(code) {
    if (code !== 'es' && code !== 'en') return;
    lang = code;
    try {
      window.localStorage.setItem(storeKey, code);
    } catch (e) { /* storage refused: the choice lasts for this page only */ }
    applyI18n();
    window.dispatchEvent(new CustomEvent('langchange', { detail: { lang: code } }));
  }

  function getLang() { return lang; }

  window.I18N = { t: t, applyI18n: applyI18n, setLang: setLang, getLang: getLang, codes: codes.slice() };
  window.t = t;
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { applyI18n(); });
  } else {
    applyI18n();
  }
})();
