// The register of sites and devices as an operator works it, and what the read-only role sees.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startApp, submit } from './runner.mjs';

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64');

// Accepts every confirmation the page asks for (the destructive forms ask one).
function acceptDialogs(page) {
  page.on('dialog', (d) => d.accept());
}

async function addSite(page, app, name, fields = {}) {
  await page.goto(app.url('/lokalizacje'));
  await page.click('summary:has-text("Dodaj lokalizację")');
  await page.fill('#n-nazwa', name);
  for (const [sel, value] of Object.entries(fields)) await page.fill(sel, value);
  await submit(page, 'form[action="/lokalizacje/dodaj"] [type="submit"]');
  await page.getByText('Lokalizacja dodana.').waitFor();
  return new URL(page.url()).pathname;
}

test('sites: add, find, edit, cable link, merge; read-only sees no controls', async (t) => {
  const app = await startApp(t);
  const page = await app.newPage();
  acceptDialogs(page);
  await app.signIn(page, 'operator');

  const wieza = await addSite(page, app, 'Wieża ciśnień', { '#n-lat': '50,0614', '#n-lon': '19,9366' });
  const szkola = await addSite(page, app, 'Szkoła nr 5');
  const ratusz = await addSite(page, app, 'Ratusz');

  await page.goto(app.url('/lokalizacje?q=ci%C5%9Bnie'));
  assert.equal(await page.locator('tbody tr').count(), 1);
  await page.getByRole('link', { name: 'Wieża ciśnień' }).click();
  await page.waitForURL((u) => u.pathname === wieza);
  await page.getByText('50.0614, 19.9366').first().waitFor();

  await page.click('summary:has-text("Edytuj dane lokalizacji")');
  await page.fill('#e-adres', 'ul. Wodna 1');
  await submit(page, `form[action="${wieza}/edytuj"] [type="submit"]`);
  await page.getByText('Zapisano.').waitFor();
  await page.getByText('ul. Wodna 1').first().waitFor();

  await page.click('summary:has-text("Połącz kablem")');
  await page.selectOption('#k-cel', { label: 'Szkoła nr 5' });
  await page.fill('#k-dl', '350');
  await submit(page, `form[action="${wieza}/polacz"] [type="submit"]`);
  await page.getByText('Dodano światłowód: Wieża ciśnień ↔ Szkoła nr 5.').waitFor();
  await page.getByRole('link', { name: 'Przełącznik / zakończenie łącza — Wieża ciśnień' }).first().waitFor();
  await page.getByText('długość [m]:').waitFor();
  await app.screenshots(page, 'lokalizacja');

  await page.click('summary:has-text("Scal z inną lokalizacją")');
  await page.selectOption('#s-cel', { label: 'Ratusz' });
  await submit(page, `form[action="${wieza}/scal"] [type="submit"]`);
  assert.equal(new URL(page.url()).pathname, ratusz);
  await page.getByText('Scalono: 1 urządzeń przeniesiono do „Ratusz”.').waitFor();
  void szkola;

  await page.goto(app.url('/lokalizacje'));
  await app.screenshots(page, 'lokalizacje');

  const viewer = await app.newPage();
  await app.signIn(viewer, 'podglad');
  for (const p of ['/lokalizacje', ratusz]) {
    await viewer.goto(app.url(p));
    assert.equal(await viewer.locator('form[method="post"]').count(), 0, p);
  }
});

test('devices: new from a site, status, move, photo, bulk deletion; read-only sees no controls', async (t) => {
  const app = await startApp(t);
  const page = await app.newPage();
  acceptDialogs(page);
  await app.signIn(page, 'operator');
  const dach = await addSite(page, app, 'Dach A');
  await addSite(page, app, 'Maszt B');

  await page.goto(app.url(dach));
  await page.getByRole('link', { name: 'Nowe urządzenie tutaj' }).click();
  await page.waitForURL((u) => u.pathname === '/urzadzenia/nowe');
  assert.equal(await page.locator('#d-lok option:checked').textContent(), 'Dach A');
  await page.fill('#d-nazwa', 'Kamera wjazd');
  await page.fill('#d-ip', '127.0.0.51');
  await submit(page, 'form[action="/urzadzenia/zapisz"] [type="submit"]');
  await page.getByText('Zapisano.').waitFor();
  const device = new URL(page.url()).pathname;

  await page.selectOption('#s-status', 'magazyn');
  await page.fill('#s-powod', 'do serwisu');
  await submit(page, `form[action="${device}/status"] [type="submit"]`);
  await page.getByText('Status zmieniony.').waitFor();
  await page.getByText('Aktywne → W magazynie — do serwisu').waitFor();

  await page.selectOption('#p-lok', { label: 'Maszt B' });
  await submit(page, `form[action="${device}/przenies"] [type="submit"]`);
  await page.getByText('Przeniesiono do „Maszt B”.').waitFor();

  await page.setInputFiles('#z-plik', { name: 'wjazd.png', mimeType: 'image/png', buffer: PNG });
  await page.fill('#z-opis', 'Widok z bramy');
  await submit(page, `form[action="${device}/zdjecie"] [type="submit"]`);
  await page.getByText('Zdjęcie dodane.').waitFor();
  const img = page.locator('img[alt="Widok z bramy"]');
  await img.waitFor();
  assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth === 2), 'the photo is shown');
  await app.screenshots(page, 'urzadzenie');
  await submit(page, 'form[action^="/zdjecia/"] [type="submit"]');
  await page.getByText('Zdjęcie usunięte.').waitFor();
  assert.equal(await img.count(), 0);

  // A second device, then both ticked in the list and deleted together.
  await page.goto(app.url('/urzadzenia/nowe'));
  await page.fill('#d-nazwa', 'Switch szafa');
  await submit(page, 'form[action="/urzadzenia/zapisz"] [type="submit"]');
  await page.goto(app.url('/urzadzenia'));
  await app.screenshots(page, 'urzadzenia');
  await page.check('input[aria-label="Zaznacz Kamera wjazd"]');
  await page.check('input[aria-label="Zaznacz Switch szafa"]');
  await page.fill('#b-powod', 'demontaż');
  await submit(page, '#zaznaczone button[type="submit"]');
  await page.getByText('Usunięto 2 urządzeń.').waitFor();

  const viewer = await app.newPage();
  await app.signIn(viewer, 'podglad');
  await viewer.goto(app.url('/urzadzenia'));
  assert.equal(await viewer.locator('form[method="post"]').count(), 0);
  assert.equal(await viewer.locator('a[href="/urzadzenia/nowe"]').count(), 0);
});
