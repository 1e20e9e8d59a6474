// Discovery in the browser: a scan of the site's dump folder, then each decision on the devices it
// found, the progress display over the status endpoint, and the read-only view. The scans read
// files only; the address ranges are a loopback network.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startApp, submit } from './runner.mjs';

const START = 'Skan uruchomiony w tle — strona odświeży się sama.';

// Two cameras in a SADP export and one radio status file.
function dumps(dir) {
  const folder = path.join(dir, 'import', 'velno');
  fs.mkdirSync(path.join(folder, 'airos'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'sadp_20250301.csv'),
    '"ip","mac","model","sn","fw","type"\n' +
    '127.0.5.3,bc-ad-28-00-00-03,DS-2CD2043G2-I,SN0003,V5.7.3,IPC\n' +
    '127.0.5.2,bc-ad-28-00-00-02,DS-2CD2143G2-I,SN0002,V5.7.3,IPC\n');
  fs.writeFileSync(path.join(folder, 'airos', 'air_127.0.5.4.json'), JSON.stringify({
    host: { hostname: 'AP-Wieza', devmodel: 'LiteBeam 5AC', fwversion: 'WA.v8.7.11' },
    interfaces: [{ ifname: 'eth0', hwaddr: 'f4:e2:c6:00:00:04' }],
  }));
}

const query = (page, name) => new URL(page.url()).searchParams.get(name);
const addresses = (page) => page.$$eval('tr[data-oid]', (rows) => rows.map((r) => r.dataset.ip));
const row = (page, ip) => page.locator(`tr[data-ip="${ip}"]`);

// Starts a file scan from the page and waits until the page shows its outcome: the page reloads
// itself when it was rendered while the scan still ran.
async function fileScan(page, app) {
  await page.goto(app.url('/odkrywanie'));
  await submit(page, 'form[name="skan-pliki"] [type="submit"]');
  assert.equal(new URL(page.url()).pathname, '/odkrywanie');
  assert.equal(query(page, 'msg'), START);
  if ((await page.getAttribute('#odk-postep', 'data-trwa')) === 'true') {
    await page.waitForURL((u) => !u.searchParams.has('msg'), { timeout: 60000 });
  }
}

test('operator: file scan, take in, exclude, postpone and restore', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', 'setting', 'zakresy_ip', '127.0.5.0/29'] });
  dumps(app.dir);
  const page = await app.newPage();
  await app.signIn(page, 'operator');

  await fileScan(page, app);
  await page.goto(app.url('/odkrywanie'));
  assert.deepEqual((await addresses(page)).slice(0, 3), ['127.0.5.2', '127.0.5.3', '127.0.5.4']);
  assert.match(await row(page, '127.0.5.2').locator('ul.dowody').innerText(), /SADP/);
  assert.match(await row(page, '127.0.5.4').locator('ul.dowody').innerText(), /airOS/);
  await app.screenshots(page, 'lista');

  // Take in 127.0.5.2 as a camera on a site from the list the script fills in.
  const camera = row(page, '127.0.5.2');
  await camera.locator('details.odk-dodaj summary').click();
  const sites = camera.locator('select[name="lokalizacja_id"] option');
  assert.ok((await sites.count()) > 1, 'the script fills the site list');
  await camera.locator('select[name="typ"]').selectOption({ label: 'Kamera' });
  const site = await sites.nth(1).getAttribute('value');
  await camera.locator('select[name="lokalizacja_id"]').selectOption(site);
  await app.screenshot(page, 'formularz');
  await submit(page, 'form[name^="dodaj-"] [type="submit"]');
  assert.match(new URL(page.url()).pathname, /^\/urzadzenia\/\d+$/);
  assert.equal(query(page, 'msg'), 'Dodano do ewidencji. Uzupełnij lokalizację i dane, jeśli trzeba.');

  // Exclude 127.0.5.3 after the confirmation that names it.
  await page.goto(app.url('/odkrywanie'));
  const second = row(page, '127.0.5.3');
  await second.locator('details.odk-wyklucz summary').click();
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept();
  });
  await submit(page, 'tr[data-ip="127.0.5.3"] form[name^="wyklucz-"] [type="submit"]');
  assert.match(asked, /127\.0\.5\.3/);
  assert.equal(query(page, 'msg'), 'Wykluczono — kolejne skany to pominą.');
  await page.goto(app.url('/odkrywanie?stan=wykluczone'));
  assert.deepEqual(await addresses(page), ['127.0.5.3']);

  // Postpone 127.0.5.4, then bring it back.
  await page.goto(app.url('/odkrywanie'));
  await submit(page, 'tr[data-ip="127.0.5.4"] form[name^="odloz-"] [type="submit"]');
  assert.equal(query(page, 'msg'), 'Odłożone — zostaje na liście „odłożone”.');
  await page.goto(app.url('/odkrywanie?stan=odlozone'));
  assert.deepEqual(await addresses(page), ['127.0.5.4']);
  await submit(page, 'tr[data-ip="127.0.5.4"] form[name^="przywroc-"] [type="submit"]');
  assert.equal(query(page, 'stan'), 'nowe');
  await page.getByText('Przywrócono do nowych.').waitFor();
  assert.equal((await addresses(page))[0], '127.0.5.4');

  // A second scan brings back neither the excluded nor the taken-in device.
  await fileScan(page, app);
  await page.goto(app.url('/odkrywanie'));
  const nowe = await addresses(page);
  assert.ok(nowe.includes('127.0.5.4'));
  assert.ok(!nowe.includes('127.0.5.3'));
  assert.ok(!nowe.includes('127.0.5.2'));
  await page.goto(app.url('/odkrywanie?stan=wykluczone'));
  assert.deepEqual(await addresses(page), ['127.0.5.3']);
  app.checkPages();
});

test('progress follows the status endpoint; the read-only role sees no decisions', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', 'setting', 'zakresy_ip', '127.0.5.0/29'] });
  const page = await app.newPage();
  await app.signIn(page, 'operator');

  // The page as it is rendered while a scan runs, and a status that ends it on the third poll.
  let polls = 0;
  await page.route('**/api/odkrywanie/stan', (route) => {
    polls += 1;
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ trwa: polls < 3, postep: `odciski ${polls} urządzeń`, start: '12:00:00', koniec: '',
        wynik: null, blad: '' }),
    });
  });
  await page.route((u) => u.pathname === '/odkrywanie' && u.searchParams.has('msg'), async (route) => {
    const response = await route.fetch();
    const body = (await response.text())
      .replace('id="odk-postep" class="mb-2 d-none"', 'id="odk-postep" class="mb-2"')
      .replace('data-trwa="false"', 'data-trwa="true"');
    route.fulfill({ response, body });
  });
  await page.goto(app.url('/odkrywanie?msg=' + encodeURIComponent(START) + '&t=success'));
  await page.locator('#odk-postep [data-pole="postep"]', { hasText: 'odciski 1 urządzeń' }).waitFor();
  await app.screenshots(page, 'postep');
  await page.waitForURL((u) => !u.searchParams.has('msg'), { timeout: 30000 });
  assert.equal(new URL(page.url()).pathname, '/odkrywanie');
  assert.equal(polls, 3);

  const ro = await app.newPage();
  await app.signIn(ro, 'podglad');
  await ro.goto(app.url('/odkrywanie?stan='));
  assert.ok((await addresses(ro)).length > 0);
  assert.equal(await ro.locator('form[action^="/odkryte/"]').count(), 0);
  assert.equal(await ro.locator('form[action="/odkrywanie/skanuj"]').count(), 0);
  await app.screenshots(ro, 'podglad');
  app.checkPages();
});
