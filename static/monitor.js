// The monitoring page follows a running scan: it reads the state from /api/monitor/stan on load
// and every 1.5 s while a scan runs, shows its progress, and when the scan has ended reloads the
// page with the same filters (without the one-time message). It stops quietly when the session
// has ended (401) or the answer is not JSON.
(function () {
  'use strict';
  var dane_el = document.getElementById('monitor-dane');
  if (!dane_el) return;
  var dane;
  try { dane = JSON.parse(dane_el.textContent); } catch (e) { return; }
  var box = document.getElementById('mon-trwa');
  var start = document.getElementById('mon-start');
  var postep = document.getElementById('mon-postep');
  var przyciski = document.querySelectorAll('[data-start-skanu]');
  var byloTrwa = !!(dane.mon && dane.mon.trwa);

  function pokaz(stan) {
    if (!box) return;
    box.classList.toggle('d-none', !stan.trwa);
    if (start) start.textContent = stan.start || '';
    if (postep) postep.textContent = stan.postep || '';
    przyciski.forEach(function (b) { b.disabled = !!stan.trwa; });
  }

  function przeladuj() {
    var q = new URLSearchParams();
    q.set('stan', dane.stan || '');
    q.set('kategoria', dane.kategoria || '');
    q.set('infra', dane.infra || '');
    window.location.replace('/monitor?' + q.toString());
  }

  function odczytaj() {
    fetch('/api/monitor/stan', { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (r) {
        if (r.status === 401) throw new Error('stop');
        return r.json();
      })
      .then(function (stan) {
        if (!stan || typeof stan !== 'object') return;
        pokaz(stan);
        if (stan.trwa) {
          byloTrwa = true;
          setTimeout(odczytaj, 1500);
        } else if (byloTrwa) {
          przeladuj();
        }
      })
      .catch(function () { /* stopped: signed out or not JSON */ });
  }

  odczytaj();
})();
