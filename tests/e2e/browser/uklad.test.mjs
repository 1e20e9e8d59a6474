// Pages holding real data: a 120-character name without a blank keeps every page within its
// window and every row's actions in view, at the desktop size and at a phone width; codes are
// shown as Polish labels; forms point out what they would store but could not use.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_PASSWORD, startApp, submit } from './runner.mjs';

const DLUGA = 'Rejestrator_Kanal_' + 'X'.repeat(102);
const DLUGA_LOK = 'Slup_' + 'L'.repeat(115);
assert.equal(DLUGA.length, 120);

const FIXTURE = `
UPDATE urzadzenia SET nazwa='${DLUGA}', zrodlo='reczne' WHERE id=1;
UPDATE lokalizacje SET nazwa='${DLUGA_LOK}' WHERE id=(SELECT lokalizacja_id FROM urzadzenia WHERE id=1);
INSERT INTO alerty(klucz, urzadzenie_id, kategoria, waga, opis, bylo, jest, ostatni_ts) VALUES
  ('1:stacja_brak:127.0.0.9', 1, 'stacja_brak', 'alarm', '${DLUGA}: brak stacji ${DLUGA} (127.0.0.9)', 'połączona', 'brak', '2999-01-01 00:00:00'),
  ('1:nieznana', 1, 'kategoria_bez_etykiety', 'uwaga', 'opis', '', '', '2999-01-01 00:00:00');
UPDATE polaczenia SET stan='aktywne', parametry_json='{"freq": 5180, "uwaga": "${'Z'.repeat(100)}"}'
  WHERE id=(SELECT MIN(id) FROM polaczenia WHERE a_id=1 OR b_id=1);
INSERT INTO historia(urzadzenie_id, lokalizacja_id, typ, opis, uzytkownik) VALUES
  (1, (SELECT lokalizacja_id FROM urzadzenia WHERE id=1), 'polaczenie',
   'Połączenie kablowe ${DLUGA_LOK} ↔ SW-${DLUGA_LOK}', 'technik');
`;

const VIEWPORTS = [{ width: 1366, height: 768 }, { width: 390, height: 844 }];

// What the page holds beyond the window's width (0 when nothing), and whether each element
// lies within the window horizontally.
async function overflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}
async function withinWindow(locator) {
  const width = await locator.page().evaluate(() => document.documentElement.clientWidth);
  const boxes = await locator.evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
  assert.ok(boxes.length > 0);
  return boxes.every((b) => b.width > 0 && b.left >= 0 && b.right <= width);
}

test('a 120-character name keeps pages within the window and actions in view', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', 'sql', FIXTURE] });
  // page path, the row holding the long name, the actions of that row that must stay in view
  const cases = [
    ['/urzadzenia', `tbody tr:has(a:text-is("${DLUGA}"))`, 'input[name="ids"], a[href="/urzadzenia/1"]'],
    ['/monitor', 'tr[data-alert]:has-text("brak stacji")', 'button'],
    ['/historia', `tbody tr:has(a:text-is("${DLUGA}"))`, ''],
    ['/polaczenia', 'tbody tr:has(td.kol-parametry:has-text("ZZZZZZZZZZ"))', 'button'],
    ['/lokalizacje', `tbody tr:has(a:text-is("${DLUGA_LOK}"))`, 'a'],
    ['/urzadzenia/1', 'h1', ''],
  ];
  for (const viewport of VIEWPORTS) {
    const page = await app.newPage({ viewport });
    await app.signIn(page, 'operator');
    for (const [path, row, actions] of cases) {
      await page.goto(app.url(path));
      const where = `${path} at ${viewport.width} px`;
      await app.screenshot(page, `dluga-nazwa${path.replaceAll('/', '-')}`, { phone: viewport.width < 500 });
      assert.equal(await overflow(page), 0, `${where}: the page is wider than the window`);
      const wiersz = page.locator(row).first();
      await wiersz.waitFor();
      if (actions) assert.ok(await withinWindow(wiersz.locator(actions)), `${where}: actions out of view`);
      if (path === '/polaczenia') {
        // A long parameter value breaks inside its column instead of running over the next.
        const parametry = wiersz.locator('td.kol-parametry');
        assert.ok(await parametry.evaluate((e) => e.scrollWidth <= e.clientWidth), `${where}: parameters overflow`);
      }
      if (path === '/historia' && viewport.width === 1366) {
        const opis = await wiersz.locator('td.kol-opis').boundingBox();
        assert.ok(opis.width >= 300, `${where}: the description is ${opis.width} px wide`);
        assert.ok((await wiersz.boundingBox()).height < 300, `${where}: the row is too tall`);
      }
    }
  }
});

test('codes shown as labels, filters posting codes; forms that point out what cannot work', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', 'sql', FIXTURE] });
  const page = await app.newPage();
  await app.signIn(page, 'operator');

  // Monitoring: the category as its label; a code without a label shows itself; the filter
  // offers the label and posts the code.
  await page.goto(app.url('/monitor'));
  const kategorie = await page.locator('#alerty tbody tr td:nth-child(2)').allTextContents();
  assert.ok(kategorie.includes('brak stacji') && kategorie.includes('kategoria_bez_etykiety'));
  assert.ok(!kategorie.includes('stacja_brak'));
  assert.equal(await page.locator('#f-kat option[value="stacja_brak"]').textContent(), 'brak stacji');
  await page.selectOption('#f-kat', 'stacja_brak');
  await submit(page, 'form[action="/monitor"] [type="submit"]');
  assert.equal(new URL(page.url()).searchParams.get('kategoria'), 'stacja_brak');
  assert.equal(await page.locator('#alerty tbody tr[data-alert]').count(), 1);

  // History and the device page: entry types and the origin as labels.
  await page.goto(app.url('/historia?typ=polaczenie'));
  assert.equal(await page.locator('#f-typ option[value="polaczenie"]').textContent(), 'połączenie');
  assert.equal((await page.locator('tbody tr td:nth-child(2)').first().textContent()).trim(), 'połączenie');
  await page.goto(app.url('/urzadzenia/1'));
  assert.equal((await page.locator('dt:text-is("Pochodzenie") + dd').textContent()).trim(), 'wpis ręczny');

  // A number field refuses a word.
  await page.goto(app.url('/historia'));
  await page.locator('#f-limit').fill('');
  await page.locator('#f-limit').pressSequentially('abc');
  assert.equal(await page.inputValue('#f-limit'), '');

  // Coordinates: a decimal comma passes, a word does not; a day that does not exist is pointed out.
  await page.goto(app.url('/lokalizacje'));
  await page.click('summary:has-text("Dodaj lokalizację")');
  for (const [text, wrong] of [['50,0614', false], ['-19.9366', false], ['1e2', false], ['abc', true], ['50,06N', true]]) {
    await page.locator('#n-lat').fill(text);
    assert.equal(await page.$eval('#n-lat', (e) => e.validity.patternMismatch), wrong, text);
  }
  await page.goto(app.url('/urzadzenia/1/edytuj'));
  const zakup = page.locator('#d-zakup');
  const wskazowka = page.locator('#d-zakup ~ .wskazowka-bledu');
  for (const [text, shown] of [['2025-02-30', true], ['2024-02-29', false], ['maj 2024', true], ['', false]]) {
    await zakup.fill(text);
    assert.equal(await wskazowka.isVisible(), shown, text);
  }
  await zakup.fill('2025-02-30');
  await app.screenshots(page, 'urzadzenie-formularz');

  // A device picker of more than 50 entries narrows as one types; it still posts its field.
  await page.goto(app.url('/polaczenia'));
  assert.ok((await page.locator('#n-a option').count()) > 50);
  await page.locator('#n-a').locator('xpath=preceding-sibling::input[@type="search"]').fill('rejestrator_kanal');
  assert.equal(await page.locator('#n-a option').count(), 1);
  assert.equal(await page.inputValue('#n-a'), '1');
  await app.screenshots(page, 'wybor-urzadzenia');

  // Bulk deletion: one box ticks every shown row.
  await page.goto(app.url('/urzadzenia?typ=kamera'));
  const wiersze = page.locator('tbody input[name="ids"]');
  assert.ok((await wiersze.count()) > 1);
  await page.check('#z-wszystkie');
  assert.deepEqual(new Set(await wiersze.evaluateAll((els) => els.map((e) => e.checked))), new Set([true]));
  await page.uncheck('#z-wszystkie');
  assert.deepEqual(new Set(await wiersze.evaluateAll((els) => els.map((e) => e.checked))), new Set([false]));

  // The settings store a word as typed; the field points it out and keeps it, and monitoring
  // says that the schedule's value is no number instead of "co co godzinę min".
  const admin = await app.newPage();
  await app.signIn(admin, 'admin');
  await admin.goto(app.url('/ustawienia'));
  assert.equal(await admin.locator('label[for="u-zakresy_ip"]').textContent(), 'Zakresy adresów IP');
  await admin.fill('#u-monitor_interwal_min', 'co godzinę');
  assert.ok(await admin.locator('#u-monitor_interwal_min ~ .wskazowka-bledu').isVisible());
  await submit(admin, '#form-ustawienia [type="submit"]');
  assert.equal(await admin.inputValue('#u-monitor_interwal_min'), 'co godzinę');
  assert.ok(await admin.locator('#u-monitor_interwal_min ~ .wskazowka-bledu').isVisible());
  await app.screenshots(admin, 'ustawienia-slowo');
  await admin.goto(app.url('/monitor'));
  const harmonogram = await admin.locator('[data-key="interwal"]').textContent();
  assert.match(harmonogram, /„co godzinę” nie jest liczbą minut/);
  assert.doesNotMatch(harmonogram, /co co godzinę/);
  // The monitoring hint names the settings by the settings page's labels.
  await admin.goto(app.url('/instrukcja'));
  assert.match(await admin.locator('body').textContent(), /ustawienie „Zakresy adresów IP”/);
});

test('the forced password change shows only the sign-out; a finished scan reloads without its promise', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small'] });
  const page = await app.newPage();
  await app.signIn(page, { login: 'admin', password: ADMIN_PASSWORD });
  assert.equal(new URL(page.url()).pathname, '/zmien-haslo');
  assert.deepEqual((await page.locator('nav a').allTextContents()).map((s) => s.trim()), ['Wyloguj']);
  await app.screenshots(page, 'zmiana-wymuszona');

  // The start message promises a reload; no scan runs any more when the page loads.
  const operator = await app.newPage();
  await app.signIn(operator, 'operator');
  const obietnica = 'Skan uruchomiony w tle — strona odświeży się sama.';
  await operator.goto(app.url(`/odkrywanie?msg=${encodeURIComponent(obietnica)}&t=success`));
  await operator.waitForURL((u) => u.pathname === '/odkrywanie' && !u.searchParams.has('msg'));
  await operator.locator('#skan').waitFor();
  assert.doesNotMatch(await operator.locator('main').textContent(), /strona odświeży się sama/);
});
