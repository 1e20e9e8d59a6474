// The map of sites and links (page /mapa) and the small map of one site (site page).
// Configuration comes from the JSON block #mapa-konfiguracja; the data from /api/mapa.json.
// Every text from the register (names come from import files) goes into the page through DOM
// nodes and textContent, never as HTML.
(function () {
  'use strict';

  var el = document.getElementById('mapa');
  var cfgEl = document.getElementById('mapa-konfiguracja');
  if (!el || !cfgEl || typeof L === 'undefined') return;
  var cfg = {};
  try {
    cfg = JSON.parse(cfgEl.textContent) || {};
  } catch (e) {
    cfg = {};
  }

  // A number typed into the settings, a decimal comma accepted; null when it is none.
  function liczba(v) {
    if (typeof v === 'number') return isFinite(v) ? v : null;
    if (typeof v !== 'string') return null;
    var t = v.trim().replace(',', '.');
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return null;
    var n = Number(t);
    return isFinite(n) ? n : null;
  }
  function skonczona(v) {
    return typeof v === 'number' && isFinite(v);
  }
  function wezel(tag, klasa, tekst) {
    var n = document.createElement(tag);
    if (klasa) n.className = klasa;
    if (tekst !== undefined && tekst !== null) n.textContent = String(tekst);
    return n;
  }
  function link(href, tekst) {
    var a = wezel('a', '', tekst);
    a.href = href;
    return a;
  }

  // Leaflet 1.7 doubles clicks in Safari unless tap is off.
  var map = L.map(el, { tap: false, zoomControl: true });
  map.attributionControl.setPrefix('');

  function kafelki() {
    var url = typeof cfg.kafelki === 'string' ? cfg.kafelki.trim() : '';
    if (!url) {
      el.classList.add('mapa-bez-kafelkow');
      var note = wezel('div', 'mapa-notka', 'Podkład mapy wyłączony w ustawieniach — widać tylko lokalizacje i połączenia.');
      el.appendChild(note);
      return;
    }
    // Tiles never hold anything up: sites and links are drawn whatever the tile server answers.
    var host = '';
    try {
      host = new URL(url.replace(/\{[a-z]+\}/g, '0'), location.href).hostname;
    } catch (e) {
      host = '';
    }
    var podpis = /openstreetmap/i.test(host) ? '&copy; autorzy OpenStreetMap' : 'Podkład mapy: ' + (host || 'serwer kafelków');
    var warstwa = L.tileLayer(url, { maxZoom: 19, attribution: podpis });
    warstwa.on('tileerror', function () {});
    warstwa.addTo(map);
  }

  function widokStartowy(domyslnyZoom) {
    var lat = liczba(cfg.lat);
    var lon = liczba(cfg.lon);
    var zoom = liczba(cfg.zoom);
    if (lat === null || lon === null) return false;
    map.setView([lat, lon], zoom === null ? domyslnyZoom : zoom);
    return true;
  }

  if (el.dataset.tryb === 'mini') {
    kafelki();
    var miejsce = Array.isArray(cfg.miejsce) ? cfg.miejsce : [];
    if (skonczona(miejsce[0]) && skonczona(miejsce[1])) {
      map.setView([miejsce[0], miejsce[1]], 16);
      var ikona = L.divIcon({ className: 'znacznik-lok', html: wezel('span', 'znacznik-kropka'), iconSize: [18, 18] });
      L.marker([miejsce[0], miejsce[1]], { icon: ikona, keyboard: false, title: String(cfg.nazwa || '') }).addTo(map);
    } else if (!widokStartowy(12)) {
      map.setView([52.0, 19.0], 6);
    }
    return;
  }

  // ---- the full map
  var edycja = cfg.can_edit === true;
  var etykiety = cfg.typy_lokalizacji || {};
  var etykietyUrz = cfg.typy_urzadzen || {};
  var etykietyPol = cfg.typy_polaczen || {};
  var komunikat = document.getElementById('mapa-komunikat');
  var tryb = document.getElementById('mapa-tryb');
  var warstwaDanych = L.layerGroup().addTo(map);
  var umieszczana = null; // the site being placed by a click
  var pierwszyRaz = true;

  function pokaz(tekst) {
    komunikat.textContent = tekst;
    komunikat.classList.toggle('d-none', !tekst);
  }

  kafelki();
  var maWidok = widokStartowy(13);
  if (!maWidok) map.setView([52.0, 19.0], 6);

  function wyslij(lok, lat, lon) {
    return fetch('/api/lokalizacje/' + encodeURIComponent(lok.id) + '/gps', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ lat: lat, lon: lon })
    }).then(function (r) {
      return r.json().then(
        function (b) { return b && b.ok === true; },
        function () { return false; }
      );
    }, function () { return false; });
  }

  function zapisz(lok, lat, lon, cofnij) {
    wyslij(lok, lat, lon).then(function (ok) {
      if (ok) {
        pokaz('');
        wczytaj();
      } else {
        pokaz('Nie udało się zapisać położenia lokalizacji „' + lok.nazwa + '”.');
        if (cofnij) cofnij();
      }
    });
  }

  function popup(lok) {
    var box = wezel('div', 'popup-lok');
    box.appendChild(wezel('strong', '', lok.nazwa));
    box.appendChild(wezel('div', 'small', etykiety[lok.typ] || lok.typ));
    box.appendChild(wezel('div', 'small', 'Urządzeń: ' + lok.n + (lok.n_awarii ? ', awarii: ' + lok.n_awarii : '')));
    if (lok.typy && lok.typy.length) {
      box.appendChild(wezel('div', 'small', lok.typy.map(function (t) { return etykietyUrz[t] || t; }).join(', ')));
    }
    if (!lok.potwierdzona) box.appendChild(wezel('div', 'small text-warning-emphasis', 'Lokalizacja do potwierdzenia'));
    var p = wezel('div', 'mt-1');
    p.appendChild(link('/lokalizacje/' + encodeURIComponent(lok.id), 'Otwórz lokalizację'));
    box.appendChild(p);
    return box;
  }

  function znacznik(lok, kolory) {
    var kropka = wezel('span', 'znacznik-kropka');
    var infra = kolory[String(lok.infra)];
    if (infra && infra.kolor) kropka.style.backgroundColor = infra.kolor;
    var klasy = 'znacznik-lok';
    if (!lok.potwierdzona) klasy += ' niepotwierdzona';
    if (lok.n_awarii) klasy += ' awaria';
    var ikona = L.divIcon({ className: klasy, html: kropka, iconSize: [18, 18] });
    var m = L.marker([lok.lat, lok.lon], { icon: ikona, draggable: edycja, title: lok.nazwa, keyboard: true });
    m.bindPopup(popup(lok));
    if (edycja) {
      var start = null;
      m.on('dragstart', function () { start = m.getLatLng(); });
      m.on('dragend', function () {
        var p = m.getLatLng();
        var cofnij = function () { if (start) m.setLatLng(start); };
        if (!window.confirm('Przenieść lokalizację „' + lok.nazwa + '” w nowe miejsce na mapie?')) {
          cofnij();
          return;
        }
        zapisz(lok, p.lat, p.lng, cofnij);
      });
    }
    return m;
  }

  function linia(p) {
    var l = L.polyline([p.a, p.b], { className: 'linia-polaczenia linia-' + p.typ, weight: p.typ === 'radio' ? 3 : 2 });
    var t = wezel('div', '');
    t.appendChild(wezel('div', 'fw-semibold', etykietyPol[p.typ] || p.typ));
    t.appendChild(wezel('div', '', p.opis));
    if (p.freq !== null && p.freq !== undefined) t.appendChild(wezel('div', 'small', 'Częstotliwość: ' + p.freq));
    if (p.typ === 'radio' || p.mcs !== '?/?') t.appendChild(wezel('div', 'small', 'MCS: ' + p.mcs));
    l.bindTooltip(t, { sticky: true });
    return l;
  }

  function lista(id, licznik, elementy) {
    var ul = document.getElementById(id);
    ul.textContent = '';
    document.getElementById(licznik).textContent = String(elementy.length);
    if (!elementy.length) ul.appendChild(wezel('li', 'list-group-item text-body-secondary small', 'Brak.'));
    elementy.forEach(function (li) { ul.appendChild(li); });
  }

  function rysuj(dane) {
    warstwaDanych.clearLayers();
    var kolory = dane.infrastruktury || {};
    var narysowane = {};
    var bezGps = (dane.bez_gps || []).slice();
    var punkty = [];
    (dane.lokalizacje || []).forEach(function (lok) {
      // Leaflet reads null as 0: a site without a longitude is listed, not drawn.
      if (!skonczona(lok.lat) || !skonczona(lok.lon)) {
        bezGps.push(lok);
        return;
      }
      narysowane[lok.id] = true;
      punkty.push([lok.lat, lok.lon]);
      warstwaDanych.addLayer(znacznik(lok, kolory));
    });
    var ukryte = (dane.ukryte || []).slice();
    (dane.linie || []).forEach(function (p) {
      if (![p.a[0], p.a[1], p.b[0], p.b[1]].every(skonczona)) {
        ukryte.push({ id: p.id, typ: p.typ, opis: p.opis, brak: [] });
        return;
      }
      warstwaDanych.addLayer(linia(p));
    });

    lista('bez-gps', 'bez-gps-licznik', bezGps.map(function (lok) {
      var li = wezel('li', 'list-group-item d-flex align-items-center gap-2 pozycja-bez-gps');
      li.appendChild(link('/lokalizacje/' + encodeURIComponent(lok.id), lok.nazwa));
      if (edycja) {
        var b = wezel('button', 'btn btn-outline-primary btn-sm ms-auto umiesc', 'Umieść na mapie');
        b.type = 'button';
        b.addEventListener('click', function () {
          umieszczana = lok;
          tryb.textContent = 'Kliknij na mapie miejsce lokalizacji „' + lok.nazwa + '”. Klawisz Esc anuluje.';
          tryb.classList.remove('d-none');
          el.classList.add('mapa-umieszczanie');
          el.scrollIntoView({ block: 'nearest' });
        });
        li.appendChild(b);
      }
      return li;
    }));
    lista('ukryte', 'ukryte-licznik', ukryte.map(function (p) {
      var li = wezel('li', 'list-group-item small');
      li.appendChild(wezel('span', 'fw-semibold me-1', (etykietyPol[p.typ] || p.typ) + ':'));
      li.appendChild(wezel('span', '', p.opis));
      if (p.brak && p.brak.length) {
        li.appendChild(wezel('span', 'text-body-secondary ms-1', '— bez położenia: '));
        p.brak.forEach(function (s, i) {
          if (i) li.appendChild(document.createTextNode(', '));
          li.appendChild(link('/lokalizacje/' + encodeURIComponent(s.id), s.nazwa));
        });
      }
      return li;
    }));
    document.getElementById('mapa-podsumowanie').textContent =
      'Lokalizacji na mapie: ' + punkty.length + ', połączeń: ' + warstwaDanych.getLayers().filter(function (w) { return w instanceof L.Polyline; }).length;
    // First view: the start view stays while at least one placed site lies within its bounds at
    // this window's size; otherwise (no start view, or every site elsewhere) fit all placed sites.
    if (pierwszyRaz && punkty.length) {
      var widok = map.getBounds();
      var widac = maWidok && punkty.some(function (p) { return widok.contains(p); });
      if (!widac) map.fitBounds(punkty, { padding: [30, 30], maxZoom: 15 });
    }
    pierwszyRaz = false;
  }

  function wczytaj() {
    fetch('/api/mapa.json', { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (r) {
        if (!r.ok) throw new Error('status ' + r.status);
        return r.json();
      })
      .then(rysuj)
      .catch(function () {
        pokaz('Nie udało się wczytać danych mapy. Odśwież stronę; jeśli błąd się powtarza, sprawdź, czy jesteś zalogowany.');
      });
  }

  function koniecUmieszczania() {
    umieszczana = null;
    tryb.classList.add('d-none');
    el.classList.remove('mapa-umieszczanie');
  }
  map.on('click', function (e) {
    if (!umieszczana) return;
    var lok = umieszczana;
    koniecUmieszczania();
    zapisz(lok, e.latlng.lat, e.latlng.lng, null);
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && umieszczana) koniecUmieszczania();
  });

  wczytaj();
})();
