// The read-only pages: the search from the navigation, the history filter kept in the address,
// the warehouse's free addresses, the manual's contents and, for the administrator, the audit log
// with the sign-in of another user.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ACCOUNTS, startApp, submit } from './runner.mjs';

test('history, search, warehouse, manual and audit log', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small'] });
  const page = await app.newPage();
  const url = () => new URL(page.url());
  await app.signIn(page, 'podglad');

  // A serial number typed in lower case in the navigation's search field finds the device.
  await page.fill('nav input[name="q"]', 'sn100042');
  await Promise.all([page.waitForEvent('load'), page.press('nav input[name="q"]', 'Enter')]);
  assert.equal(url().pathname, '/szukaj');
  assert.equal(url().searchParams.get('q'), 'sn100042');
  assert.equal(await page.locator('#wyniki-urzadzenia tbody tr').count(), 1);
  const wynik = page.locator('#wyniki-urzadzenia tbody a[href^="/urzadzenia/"]');
  assert.equal(await wynik.textContent(), 'AP-7-43');
  await app.screenshots(page, 'szukaj');
  await Promise.all([page.waitForEvent('load'), wynik.first().click()]);
  assert.match(url().pathname, /^\/urzadzenia\/\d+$/);

  // History filtered by type and text: the filters stay in the address; back restores the view.
  await page.goto(app.url('/historia'));
  const wszystkie = await page.locator('tbody tr').count();
  assert.equal(wszystkie, 80);
  await page.selectOption('#f-typ', 'status');
  await page.fill('#f-q', 'Zmiana 1');
  await submit(page, 'form[action="/historia"] [type="submit"]');
  assert.equal(url().searchParams.get('typ'), 'status');
  assert.equal(url().searchParams.get('q'), 'Zmiana 1');
  const typy = await page.locator('tbody tr td:nth-child(2)').allTextContents();
  assert.ok(typy.length > 0 && typy.length < wszystkie);
  assert.ok(typy.every((x) => x.trim() === 'zmiana statusu'));
  assert.ok((await page.locator('tbody tr td:nth-child(3)').allTextContents()).every((x) => x.includes('Zmiana 1')));
  await app.screenshots(page, 'historia');
  await page.goto(app.url('/magazyn'));
  await page.goBack();
  assert.equal(url().searchParams.get('typ'), 'status');
  assert.equal(await page.inputValue('#f-q'), 'Zmiana 1');
  assert.equal(await page.locator('tbody tr').count(), typy.length);

  // The warehouse lists the free addresses of the default ranges.
  await page.goto(app.url('/magazyn'));
  await page.getByText('192.168.2.x (254 wolnych)').waitFor();
  assert.ok((await page.textContent('[data-grupa="192.168.2.x"]')).includes('192.168.2.254'));
  await app.screenshots(page, 'magazyn');

  // A contents link of the manual leads to its section.
  await page.goto(app.url('/instrukcja'));
  await page.click('nav[aria-label="Spis treści"] a[href="#magazyn"]');
  assert.equal(url().hash, '#magazyn');
  assert.ok(await page.locator('#magazyn').isVisible());
  // The layout scrolls smoothly: wait until the section's top has reached the top of the window.
  await page.waitForFunction(() => {
    const top = document.getElementById('magazyn').getBoundingClientRect().top;
    return top >= -1 && top < 200;
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  await app.screenshots(page, 'instrukcja');

  // The administrator sees the podglad account's sign-in from 127.0.0.1 in the audit log.
  const admin = await app.newPage();
  await app.signIn(admin, 'admin');
  await admin.goto(app.url('/audyt'));
  const wiersz = admin.locator('tbody tr', { hasText: ACCOUNTS.podglad.login }).filter({ hasText: 'login' });
  assert.ok((await wiersz.count()) >= 1);
  assert.ok((await wiersz.first().textContent()).includes('127.0.0.1'));
  await app.screenshots(admin, 'audyt');
  app.checkPages();
});
