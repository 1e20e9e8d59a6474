// Form helpers of every page: date fields that name no real day, device pickers with a filter
// box, and the box that ticks every shown row of a bulk form. Each helper only adds to a form that
// works without it: the fields post what they posted before.
(function () {
  'use strict';

  // A field marked data-data holding RRRR-MM-DD text of a day that does not exist (2025-02-30)
  // counts as invalid, so that its hint shows; the form is still sent (novalidate).
  function sprawdzDate(pole) {
    var m = /^\s*(\d{4})-(\d{2})-(\d{2})\s*$/.exec(pole.value);
    var zla = false;
    if (m) {
      var r = Number(m[1]), mies = Number(m[2]), dz = Number(m[3]);
      var d = new Date(Date.UTC(r, mies - 1, dz));
      zla = d.getUTCFullYear() !== r || d.getUTCMonth() !== mies - 1 || d.getUTCDate() !== dz;
    }
    pole.setCustomValidity(zla ? 'To nie jest prawdziwa data.' : '');
  }
  document.querySelectorAll('input[data-data]').forEach(function (pole) {
    sprawdzDate(pole);
    pole.addEventListener('input', function () { sprawdzDate(pole); });
  });

  // A device picker of more than PROG entries gets a filter box above it: typing narrows the
  // options to those whose text holds every typed word (case ignored); the picker stays a select
  // posting the same field, and the chosen option stays while it matches.
  var PROG = 50;
  var licznik = 0;
  function normalizuj(t) {
    return t.toLocaleLowerCase('pl');
  }
  document.querySelectorAll('select[data-wybor-urzadzenia]').forEach(function (wybor) {
    if (wybor.options.length <= PROG) return;
    var wszystkie = Array.prototype.slice.call(wybor.options);
    var teksty = wszystkie.map(function (o) { return normalizuj(o.textContent); });
    var pole = document.createElement('input');
    pole.type = 'search';
    pole.className = 'form-control form-control-sm mb-1 filtr-wyboru';
    pole.id = 'filtr-wyboru-' + (++licznik);
    pole.placeholder = 'Zawęź listę: nazwa, IP…';
    pole.setAttribute('aria-label', 'Zawęź listę urządzeń');
    pole.setAttribute('aria-controls', wybor.id);
    pole.autocomplete = 'off';
    wybor.parentNode.insertBefore(pole, wybor);
    pole.addEventListener('input', function () {
      var slowa = normalizuj(pole.value).split(/\s+/).filter(Boolean);
      var wybrana = wybor.value;
      var pasujace = wszystkie.filter(function (o, i) {
        return slowa.every(function (s) { return teksty[i].indexOf(s) !== -1; });
      });
      wybor.replaceChildren.apply(wybor, pasujace);
      if (pasujace.some(function (o) { return o.value === wybrana; })) wybor.value = wybrana;
      else if (pasujace.length) wybor.value = pasujace[0].value;
    });
  });

  // The box in a bulk table's header ticks or clears every row shown in that table.
  document.querySelectorAll('input[data-zaznacz-wszystkie]').forEach(function (glowny) {
    var tabela = glowny.closest('table');
    if (!tabela) return;
    var pola = function () { return tabela.querySelectorAll('tbody input[type="checkbox"][name="' + glowny.dataset.zaznaczWszystkie + '"]'); };
    function odswiez() {
      var p = pola(), n = 0;
      p.forEach(function (x) { if (x.checked) n++; });
      glowny.checked = n > 0 && n === p.length;
      glowny.indeterminate = n > 0 && n < p.length;
    }
    glowny.hidden = false;
    glowny.addEventListener('change', function () {
      pola().forEach(function (x) { x.checked = glowny.checked; });
      glowny.indeterminate = false;
    });
    tabela.addEventListener('change', function (e) {
      if (e.target !== glowny) odswiez();
    });
    odswiez();
  });
})();
