// The map: markers and lines of a small register, a site placed by an operator, the read-only
// view, the site page's small map; tiles that never answer change nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import net from 'node:net';

import { startApp } from './runner.mjs';

const FIXTURE = `
INSERT INTO lokalizacje(id, nazwa, typ, lat, lon, potwierdzona) VALUES
  (101, 'Rynek', 'dach', 50.0614, 19.9366, 1),
  (102, 'Słup Długa', 'slup', 50.0700, 19.9500, 0),
  (103, 'Szkoła', 'budynek', 50.0500, 19.9200, 1),
  (104, '<script>alert(1)</script>', 'maszt', NULL, NULL, 1);
INSERT INTO urzadzenia(id, typ, nazwa, lokalizacja_id, status) VALUES
  (201, 'antena', 'AP Rynek', 101, 'aktywne'),
  (202, 'antena', 'ST Długa', 102, 'uszkodzone'),
  (203, 'switch', 'SW Szkoła', 103, 'aktywne'),
  (204, 'switch', 'SW maszt', 104, 'aktywne');
INSERT INTO polaczenia(a_id, b_id, typ, parametry_json) VALUES
  (201, 202, 'radio', '{"freq": 5180, "mcs_dl": 8, "mcs_ul": 7}'),
  (201, 203, 'swiatlowod', '{}'),
  (203, 204, 'utp', '{}');
`;

async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function openMap(app, who) {
  const page = await app.newPage();
  page.on('dialog', async (d) => {
    if (d.type() === 'confirm') return d.accept();
    throw new Error(`unexpected dialog: ${d.message()}`);
  });
  await app.signIn(page, who);
  await page.goto(app.url('/mapa'));
  await page.locator('.znacznik-lok').first().waitFor();
  return page;
}

for (const tiles of ['none', 'dead']) {
  test(`map with ${tiles} tiles: markers, lines, placing a site, read-only view`, async (t) => {
    const app = await startApp(t, {
      seed: ['sql', FIXTURE, 'setting', 'mapa_lat', '50.06', 'setting', 'mapa_lon', '19.94'],
      tiles: tiles === 'none' ? '' : `http://127.0.0.1:${await closedPort()}/{z}/{x}/{y}.png`,
    });
    const page = await openMap(app, 'operator');
    assert.equal(await page.locator('.znacznik-lok').count(), 3);
    assert.equal(await page.locator('path.linia-polaczenia').count(), 2);
    assert.equal(await page.locator('#ukryte li').count(), 1);
    assert.equal(await page.locator('#bez-gps a').textContent(), '<script>alert(1)</script>');

    // A popup leads to its site.
    await page.locator('.znacznik-lok').first().click();
    const link = page.locator('.popup-lok a');
    await link.waitFor();
    assert.match(await link.getAttribute('href'), /^\/lokalizacje\/10[123]$/);
    if (tiles === 'none') await app.screenshots(page, 'mapa');

    // Placing the site without a position: the button, then a click on the map.
    await page.click('#bez-gps button.umiesc');
    const box = await page.locator('#mapa').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => document.querySelectorAll('.znacznik-lok').length === 4);
    assert.equal(await page.locator('#bez-gps a').count(), 0);
    assert.equal(await page.locator('path.linia-polaczenia').count(), 3);
    const data = await page.evaluate(() => fetch('/api/mapa.json').then((r) => r.json()));
    const placed = data.lokalizacje.find((l) => l.id === 104);
    assert.ok(placed && Number.isFinite(placed.lat) && Number.isFinite(placed.lon));
    await page.goto(app.url('/lokalizacje/104'));
    await page.getByText(/Ustawiono położenie na mapie \(/).waitFor();
    // The site page's small map shows the site.
    assert.equal(await page.locator('#mapa .znacznik-lok').count(), 1);

    const viewer = await openMap(app, 'podglad');
    assert.equal(await viewer.locator('.znacznik-lok').count(), 4);
    assert.equal(await viewer.locator('button.umiesc').count(), 0);
    assert.equal(await viewer.locator('.leaflet-marker-draggable').count(), 0);
  });
}

// Sites placed in another town than the start view: the first view shows them, at both window
// sizes; with one site inside the start view the start view stays. Placing a site by a click puts
// its marker under the pointer.
const ELSEWHERE = `
INSERT INTO lokalizacje(id, nazwa, typ, lat, lon, potwierdzona) VALUES
  (301, 'Wieża Północ', 'maszt', 52.2400, 21.0100, 1),
  (302, 'Dach Południe', 'dach', 52.2100, 21.0300, 1),
  (303, 'Bez położenia', 'budynek', NULL, NULL, 1);
`;

async function markersInside(page) {
  const map = await page.locator('#mapa').boundingBox();
  const boxes = await page.locator('.znacznik-lok').evaluateAll((els) =>
    els.map((e) => { const r = e.getBoundingClientRect(); return { t: e.title, x: r.x + r.width / 2, y: r.y + r.height / 2 }; }));
  const inside = {};
  for (const b of boxes) inside[b.t] = b.x >= map.x && b.x <= map.x + map.width && b.y >= map.y && b.y <= map.y + map.height;
  return inside;
}

test('first view fits placed sites outside the start view; a click places a site under the pointer', async (t) => {
  const app = await startApp(t, {
    seed: ['sql', ELSEWHERE, 'setting', 'mapa_lat', '50.06', 'setting', 'mapa_lon', '19.94'],
  });
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }]) {
    const page = await app.newPage({ viewport });
    page.on('dialog', (d) => d.accept());
    await app.signIn(page, 'operator');
    await page.goto(app.url('/mapa'));
    await page.locator('.znacznik-lok').nth(1).waitFor();
    await page.waitForFunction(() => !document.querySelector('.leaflet-zoom-anim, .leaflet-pan-anim'));
    assert.deepEqual(await markersInside(page), { 'Wieża Północ': true, 'Dach Południe': true }, `viewport ${viewport.width}`);
  }

  const page = await app.newPage();
  await app.signIn(page, 'operator');
  await page.goto(app.url('/mapa'));
  await page.locator('.znacznik-lok').nth(1).waitFor();
  await page.click('#bez-gps button.umiesc');
  // The button scrolls the map into view (smoothly): measure once the page stands still.
  await page.waitForFunction(() => new Promise((r) => {
    const y = window.scrollY;
    requestAnimationFrame(() => requestAnimationFrame(() => r(window.scrollY === y)));
  }));
  const box = await page.locator('#mapa').boundingBox();
  const at = { x: Math.round(box.x + box.width * 0.3), y: Math.round(box.y + box.height * 0.7) };
  await page.mouse.click(at.x, at.y);
  await page.waitForFunction(() => document.querySelectorAll('.znacznik-lok').length === 3);
  // The placing hint above the map is gone by now: compare within the map's own box.
  const placed = await page.locator('.znacznik-lok[title="Bez położenia"]').boundingBox();
  const after = await page.locator('#mapa').boundingBox();
  const dx = placed.x + placed.width / 2 - after.x - (at.x - box.x);
  const dy = placed.y + placed.height / 2 - after.y - (at.y - box.y);
  assert.ok(Math.abs(dx) <= 1 && Math.abs(dy) <= 1, `marker ${dx}, ${dy} px from the click`);
});

test('first view keeps the start view while a placed site lies within it', async (t) => {
  const app = await startApp(t, {
    seed: ['sql', ELSEWHERE + "INSERT INTO lokalizacje(id, nazwa, typ, lat, lon) VALUES (304, 'Rynek', 'dach', 50.0610, 19.9400);",
      'setting', 'mapa_lat', '50.06', 'setting', 'mapa_lon', '19.94', 'setting', 'mapa_zoom', '13'],
  });
  const page = await app.newPage();
  await app.signIn(page, 'podglad');
  await page.goto(app.url('/mapa'));
  await page.locator('.znacznik-lok').nth(2).waitFor();
  assert.deepEqual(await markersInside(page), { 'Wieża Północ': false, 'Dach Południe': false, Rynek: true });
});
