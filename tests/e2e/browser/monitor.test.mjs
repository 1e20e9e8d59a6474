// The monitoring page: a scan from the saved dumps raises a channel alert, accepting it updates
// the register so the next scan raises none; the progress display follows the status endpoint
// and reloads the page when the scan ends; viewers get no controls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startApp, submit } from './runner.mjs';

const FIXTURE = `
INSERT INTO lokalizacje(id, nazwa, typ, potwierdzona) VALUES (9101, 'Maszt Północ', 'maszt', 1);
INSERT INTO urzadzenia(id, typ, nazwa, ip, lokalizacja_id, status, dane_json) VALUES
  (9201, 'antena', 'AP Maszt', '127.0.5.2', 9101, 'aktywne', '{"freq": 5180, "bw": 20}'),
  (9202, 'antena', 'ST Szkoła', '', 9101, 'aktywne', '{}'),
  (9203, 'kamera', 'Kamera wjazd', '127.0.5.3', 9101, 'aktywne', '{}');
INSERT INTO polaczenia(id, a_id, b_id, typ, parametry_json) VALUES
  (9301, 9201, 9202, 'radio', '{"freq": 5180, "bw": 20, "mcs_dl": 8}');
`;

const SETTINGS = ['setting', 'monitor_interwal_min', '0', 'setting', 'smtp_host', ''];

function dumps(dir) {
  const base = path.join(dir, 'import', 'velno');
  fs.mkdirSync(path.join(base, 'airos'), { recursive: true });
  fs.mkdirSync(path.join(base, 'nvr'), { recursive: true });
  fs.writeFileSync(
    path.join(base, 'airos', 'air_127.0.5.2.json'),
    JSON.stringify({ host: { hostname: 'AP-Maszt', fwversion: 'v8.7.11' }, wireless: { frequency: 5200, chanbw: 40, essid: 'maszt' } }),
  );
  fs.writeFileSync(path.join(base, 'nvr', 'kamera_127.0.5.3_info.json'), JSON.stringify({ model: 'DS-2CD2143G2-I', sn: 'X1' }));
}

// Waits until the monitoring page shows a finished scan: a page rendered while the scan ran
// reloads itself once it ends, and a page rendered after its end (the state in its data block
// says so) reloads no more. A reload that destroys the document being asked just means the
// next document is asked. The bound only guards a scan that never ends.
async function poSkanie(page) {
  const koniec = Date.now() + 120000;
  for (;;) {
    try {
      await page.waitForFunction(
        () => {
          const el = document.getElementById('monitor-dane');
          return document.readyState === 'complete' && el !== null && !(JSON.parse(el.textContent).mon || {}).trwa;
        },
        null,
        { timeout: Math.max(1, koniec - Date.now()) },
      );
      return;
    } catch (e) {
      if (Date.now() >= koniec || !/context was destroyed|navigat/i.test(String(e))) throw e;
    }
  }
}

test('file scan, channel alert accepted, next scan raises none', async (t) => {
  const app = await startApp(t, { seed: ['sql', FIXTURE, ...SETTINGS] });
  dumps(app.dir);
  const page = await app.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.accept();
  });
  await app.signIn(page, 'operator');
  await page.goto(app.url('/monitor'));
  assert.equal(await page.locator('nav a.nav-link.active').textContent(), 'Monitoring');

  // The page that the start redirects to carries the message (the script may reload it soon after).
  const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/monitor' && r.url().includes('msg='));
  await submit(page, 'button:has-text("Sprawdź z plików")');
  assert.match(await (await started).text(), /Sprawdzanie uruchomione w tle — strona odświeży się sama\./);
  // Once the page shows the scan's end its script reloads no more, so the clicks below cannot
  // race a reload; the scan has stored its alerts before it ends.
  await poSkanie(page);
  const row = page.locator('tr[data-alert]', { hasText: '5180/20 → 5200/40' });
  assert.equal(await row.count(), 1);
  assert.match(await page.locator('table').nth(0).textContent(), /Sprawdzenie \(pliki/);
  await app.screenshots(page, 'po-sprawdzeniu');

  await submit(page, 'tr[data-alert]:has-text("5180/20 → 5200/40") button:has-text("Akceptuj")');
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /5200\/40/);
  assert.match(await page.locator('main .alert-success').first().textContent(), /Zaakceptowano — ewidencja zaktualizowana\./);
  const url = new URL(page.url());
  assert.equal(url.pathname, '/monitor');
  assert.equal(url.searchParams.get('stan'), 'otwarty');

  await page.goto(app.url('/monitor?stan=zaakceptowany'));
  assert.equal(await page.locator('tr[data-alert]', { hasText: '5180/20 → 5200/40' }).count(), 1);

  await submit(page, 'button:has-text("Sprawdź z plików")');
  await poSkanie(page);
  await page.goto(app.url('/monitor?stan=otwarty&kategoria=kanal'));
  assert.equal(await page.locator('tr[data-alert]').count(), 0);
  await page.goto(app.url('/monitor?stan='));
  assert.equal(await page.locator('tr[data-alert]', { hasText: 'zmiana kanału radia' }).count(), 1);
});

test('progress from the status endpoint, then a reload with the filters', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', ...SETTINGS] });
  const page = await app.newPage();
  await app.signIn(page, 'admin');
  // The scan "runs" until the test ends it, so the page is looked at while it shows the progress.
  let calls = 0;
  let trwa = true;
  await page.route('**/api/monitor/stan', (route) => {
    calls += 1;
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ trwa, start: '12:00:00', koniec: trwa ? '' : '12:00:05', postep: trwa ? 'antena 2/5' : '', ostatni_wynik: null, blad: '' }),
    });
  });
  await page.goto(app.url('/monitor?stan=&kategoria=&infra=&msg=Start&t=success'));
  await page.locator('#mon-trwa:not(.d-none)').waitFor();
  assert.equal(await page.locator('#mon-postep').textContent(), 'antena 2/5');
  assert.equal(await page.locator('button[data-start-skanu]').first().isDisabled(), true);
  await app.screenshots(page, 'w-trakcie');
  const odczyty = calls;
  trwa = false;
  await page.waitForURL((u) => u.search === '?stan=&kategoria=&infra=');
  await page.waitForLoadState('load');
  assert.equal(await page.locator('main .alert-success').count(), 0);
  assert.ok(calls > odczyty);
});

test('viewers see the page without controls', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', 'sql', FIXTURE, ...SETTINGS] });
  const page = await app.newPage();
  await app.signIn(page, 'podglad');
  await page.goto(app.url('/monitor?stan='));
  assert.ok((await page.locator('tr[data-alert]').count()) > 0);
  assert.equal(await page.locator('main form[method="post"]').count(), 0);
  assert.equal(await page.locator('main button:has-text("Sprawdź")').count(), 0);
  await app.screenshots(page, 'podglad');
});
