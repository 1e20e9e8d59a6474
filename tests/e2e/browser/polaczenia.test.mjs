// Infrastructures, exclusions, links, channel notes, the bulk infrastructure assignment and the
// record page, clicked through by an administrator, an operator and a read-only user.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startApp, submit } from './runner.mjs';

// The page message after a redirect.
async function message(page) {
  return (await page.textContent('main .alert'))?.replace('×', '').trim();
}

test('infrastructures, exclusions, links, channels and the record page', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small', 'channels', '3', '6'] });
  const path = (page) => new URL(page.url()).pathname;

  // ---- administrator: an infrastructure added and deactivated, an exclusion added and removed
  const admin = await app.newPage();
  admin.on('dialog', (d) => d.accept());
  await app.signIn(admin, 'admin');
  await admin.goto(app.url('/infrastruktury'));
  await admin.click('summary:has-text("Dodaj infrastrukturę")');
  await admin.fill('#n-nazwa', 'Monitoring szkół');
  await admin.fill('#n-skrot', 'SZKOŁY');
  await submit(admin, 'form[action="/infrastruktury/dodaj"] [type="submit"]');
  assert.equal(path(admin), '/infrastruktury');
  assert.equal(await message(admin), 'Dodano infrastrukturę „Monitoring szkół”.');
  const edycja = admin.locator('details:has(summary:has-text("Monitoring szkół"))');
  await edycja.locator('summary').click();
  await edycja.locator('input[name="aktywna"]').uncheck();
  await app.screenshots(admin, 'infrastruktury');
  await Promise.all([admin.waitForEvent('load'), edycja.locator('[type="submit"]').click()]);
  assert.equal(await message(admin), 'Zapisano.');
  await admin.locator('tr:has-text("Monitoring szkół") .badge:has-text("nieaktywna")').waitFor();

  await admin.goto(app.url('/wykluczenia'));
  await admin.fill('#w-mac', 'aa-bb-cc-dd-ee-01');
  await admin.fill('#w-powod', 'sprzęt sąsiada');
  await submit(admin, 'form[action="/wykluczenia/dodaj"] [type="submit"]');
  assert.equal(await message(admin), 'Dodano wykluczenie.');
  const wiersz = admin.locator('tr:has-text("AA:BB:CC:DD:EE:01")');
  await wiersz.waitFor();
  await app.screenshots(admin, 'wykluczenia');
  await Promise.all([admin.waitForEvent('load'), wiersz.locator('button:has-text("Zdejmij")').click()]);
  assert.equal(await message(admin), 'Wykluczenie zdjęte — przy następnym imporcie urządzenie wróci.');
  assert.equal(await admin.locator('tr:has-text("AA:BB:CC:DD:EE:01")').count(), 0);

  // ---- operator: a link from a device page, switched off, listed under all states, deleted
  const op = await app.newPage();
  op.on('dialog', (d) => d.accept());
  await app.signIn(op, 'operator');
  await op.goto(app.url('/urzadzenia/1'));
  await op.click('summary:has-text("Dodaj połączenie")');
  await op.selectOption('#l-typ', 'radio');
  await op.fill('#l-uwagi', 'most testowy');
  await op.fill('#l-par', 'freq=5180\nbw = 20');
  await submit(op, 'form[action="/polaczenia/dodaj"] [type="submit"]');
  assert.equal(path(op), '/urzadzenia/1');
  assert.equal(await message(op), 'Połączenie dodane.');
  const nowy = op.locator('tr:has-text("most testowy")').first();  // the links card, above the history
  assert.match(await nowy.textContent(), /częstotliwość:\s*5180/);
  assert.match(await nowy.textContent(), /szerokość kanału:\s*20/);
  await app.screenshots(op, 'urzadzenie');

  await op.goto(app.url('/polaczenia'));
  await app.screenshots(op, 'polaczenia');
  await Promise.all([op.waitForEvent('load'), op.locator('tr:has-text("most testowy") button:has-text("Wyłącz")').click()]);
  assert.equal(await message(op), 'Zapisano.');
  assert.equal(path(op), '/polaczenia');
  assert.equal(await op.locator('tr:has-text("most testowy")').count(), 0);
  await op.selectOption('#f-stan', '');
  await submit(op, 'form.filtry [type="submit"]');
  assert.equal(new URL(op.url()).searchParams.get('stan'), '');
  const wylaczony = op.locator('tr:has-text("most testowy")');
  await wylaczony.locator('.badge:has-text("nieaktywne")').waitFor();
  await Promise.all([op.waitForEvent('load'), wylaczony.locator('button:has-text("Usuń")').click()]);
  assert.equal(await message(op), 'Połączenie usunięte.');
  assert.equal(new URL(op.url()).searchParams.get('stan'), '');
  assert.equal(await op.locator('tr:has-text("most testowy")').count(), 0);

  // A channel note.
  await op.goto(app.url('/kanaly'));
  const uwagi = op.locator('form.uwagi-form').first();
  await uwagi.locator('input[name="uwagi"]').fill('  kamera przestawiona ');
  await Promise.all([op.waitForEvent('load'), uwagi.locator('[type="submit"]').click()]);
  assert.equal(await message(op), 'Zapisano.');
  assert.equal(await op.locator('form.uwagi-form input[name="uwagi"]').first().inputValue(), 'kamera przestawiona');
  await app.screenshots(op, 'kanaly');

  // Two devices of infrastructure 1 assigned to the other active one from the device list.
  await op.goto(app.url('/urzadzenia?infra=1'));
  const boxes = op.locator('input[name="ids"]');
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await op.selectOption('#b-infra', { label: 'Komunikacja miejska' });
  await app.screenshots(op, 'urzadzenia');
  await submit(op, 'button[formaction="/urzadzenia/przenies-infra"]');
  assert.equal(path(op), '/urzadzenia');
  assert.equal(await message(op), 'Przypisano 2 urządzeń do „Komunikacja miejska”.');

  // The record page from the device page.
  await op.goto(app.url('/urzadzenia/1'));
  await Promise.all([op.waitForEvent('load'), op.click('a:has-text("Protokół")')]);
  assert.equal(path(op), '/urzadzenia/1/protokol');
  await op.locator('h1:has-text("Protokół urządzenia")').waitFor();
  assert.equal(await op.locator('main form').count(), 0);
  await app.screenshots(op, 'protokol');

  // ---- read-only user: no forms; the administrators' pages are refused
  const ro = await app.newPage();
  await app.signIn(ro, 'podglad');
  await ro.goto(app.url('/polaczenia?stan='));
  assert.ok((await ro.locator('main tbody tr').count()) > 0);
  assert.equal(await ro.locator('main form[method="post"]').count(), 0);
  await ro.goto(app.url('/kanaly'));
  assert.ok((await ro.locator('main tbody tr').count()) > 0);
  assert.equal(await ro.locator('main form[method="post"]').count(), 0);
  await app.screenshots(ro, 'kanaly-podglad');
  await ro.goto(app.url('/infrastruktury'));
  assert.equal(path(ro), '/');
  await ro.getByText('Nie masz uprawnień do tej operacji.').waitFor();
  assert.equal(await ro.locator('a[href="/infrastruktury"]').count(), 0);
  app.checkPages();
});
