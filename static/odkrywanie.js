// Discovery page: fills a take-in form's site list when the form is opened, asks before an
// exclusion, and follows a running scan through the status endpoint, reloading the page (once,
// without the start message) when the scan ends. Everything the script needs comes from the page's data attributes and its JSON
// block; without the script the forms still post (with the site left blank).
(function () {
  'use strict';

  var lokalizacje = null;

  function listaLokalizacji() {
    if (lokalizacje === null) {
      var blok = document.getElementById('odk-lokalizacje');
      try {
        lokalizacje = blok ? JSON.parse(blok.textContent) : [];
      } catch (e) {
        lokalizacje = [];
      }
      if (!Array.isArray(lokalizacje)) lokalizacje = [];
    }
    return lokalizacje;
  }

  function wypelnij(select) {
    if (select.dataset.wypelnione === '1') return;
    select.dataset.wypelnione = '1';
    var czesc = document.createDocumentFragment();
    listaLokalizacji().forEach(function (l) {
      var o = document.createElement('option');
      o.value = String(l.id);
      o.textContent = String(l.nazwa) + (l.potwierdzona ? '' : ' (niepotwierdzona)');
      czesc.appendChild(o);
    });
    select.appendChild(czesc);
  }

  // "toggle" does not bubble: listen in the capture phase.
  document.addEventListener('toggle', function (ev) {
    var d = ev.target;
    if (!(d instanceof HTMLDetailsElement) || !d.open || !d.classList.contains('odk-dodaj')) return;
    d.querySelectorAll('select[data-lokalizacje]').forEach(wypelnij);
  }, true);

  document.addEventListener('submit', function (ev) {
    var f = ev.target;
    if (f instanceof HTMLFormElement && f.dataset.potwierdz && !window.confirm(f.dataset.potwierdz)) {
      ev.preventDefault();
    }
  });

  // On a narrow screen the tabs scroll sideways: keep the chosen one in view.
  var zakladka = document.querySelector('.nav-tabs.przewijane .active');
  var pasek = zakladka && zakladka.closest('.nav-tabs');
  if (pasek) {
    var koniec = zakladka.getBoundingClientRect().right - pasek.getBoundingClientRect().right;
    if (koniec > 0) pasek.scrollLeft += koniec + 16;
  }

  // A running scan is followed until it ends. The start message promises a reload; when the scan
  // ended before this page loaded, one question to the status endpoint keeps that promise.
  var postep = document.getElementById('odk-postep');
  if (!postep) return;
  var trwa = postep.dataset.trwa === 'true';
  if (!trwa && postep.dataset.obiecaneOdswiezenie !== 'true') return;
  var adres = postep.dataset.stanUrl;

  function pokaz(stan) {
    ['start', 'postep'].forEach(function (pole) {
      var el = postep.querySelector('[data-pole="' + pole + '"]');
      if (el && typeof stan[pole] === 'string') el.textContent = stan[pole];
    });
  }

  // The page again, without the start message that promised this reload.
  function odswiez() {
    var url = new URL(window.location.href);
    url.searchParams.delete('msg');
    url.searchParams.delete('t');
    window.location.replace(url.toString());
  }

  function pytaj() {
    fetch(adres, {credentials: 'same-origin', cache: 'no-store', headers: {Accept: 'application/json'}})
      .then(function (odp) {
        if (odp.status === 401) {
          window.location.reload();
          return null;
        }
        if (!odp.ok) throw new Error('HTTP ' + odp.status);
        return odp.json();
      })
      .then(function (stan) {
        if (stan === null) return;
        if (stan.trwa) {
          postep.classList.remove('d-none');
          pokaz(stan);
          window.setTimeout(pytaj, 1500);
        } else {
          odswiez();
        }
      })
      .catch(function () {
        window.setTimeout(pytaj, 5000);
      });
  }

  window.setTimeout(pytaj, trwa ? 1000 : 0);
})();
