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
