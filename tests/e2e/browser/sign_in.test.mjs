// The first sign-in of the administrator: the initial password leads to the forced password
// change, the dashboard confirms it, and after signing out only the new password opens the
// application.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_PASSWORD, SIGN_IN_BUTTON, startApp, submit } from './runner.mjs';

const NEW_PASSWORD = 'Nowe-haslo-2026';

async function fillSignIn(page, login, password) {
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', password);
  await submit(page, SIGN_IN_BUTTON);
}

test('first administrator: initial password, forced change, sign-out, new password', async (t) => {
  const app = await startApp(t, { accounts: false });
  const page = await app.newPage();
  const path = () => new URL(page.url()).pathname;

  // Any page sends a visitor without a session to the sign-in page.
  await page.goto(app.url('/'));
  assert.equal(path(), '/login');
  assert.equal(await page.getAttribute('html', 'lang'), 'pl');
  assert.equal(await page.getAttribute('input[name="login"]', 'autocomplete'), 'username');
  assert.equal(await page.getAttribute('input[name="password"]', 'autocomplete'), 'current-password');
  await app.screenshots(page, 'logowanie');

  // The initial password signs in, but only the password change is open until it is changed.
  await fillSignIn(page, 'admin', ADMIN_PASSWORD);
  assert.equal(path(), '/zmien-haslo');
  await page.goto(app.url('/'));
  assert.equal(path(), '/zmien-haslo');
  await app.screenshots(page, 'zmiana-wymuszona');

  await page.fill('input[name="stare"]', ADMIN_PASSWORD);
  await page.fill('input[name="nowe"]', NEW_PASSWORD);
  await page.fill('input[name="nowe2"]', NEW_PASSWORD);
  assert.equal(await page.getAttribute('input[name="nowe"]', 'autocomplete'), 'new-password');
  await submit(page, 'form:has(input[name="nowe2"]) [type="submit"]');
  assert.equal(path(), '/');
  await page.getByText('Hasło zmienione.').waitFor();
  await app.screenshots(page, 'pulpit');

  // Sign-out from the page's own link; the dashboard is closed again.
  await Promise.all([page.waitForEvent('load'), page.click('a[href="/logout"]')]);
  assert.equal(path(), '/login');
  await page.goto(app.url('/'));
  assert.equal(path(), '/login');

  // The initial password no longer opens the account, and nothing typed is shown back.
  await fillSignIn(page, 'admin', ADMIN_PASSWORD);
  assert.equal(path(), '/login');
  await page.getByText('Błędny login lub hasło.').waitFor();
  assert.ok(!(await page.content()).includes(ADMIN_PASSWORD));
  await app.screenshots(page, 'logowanie-blad');

  // The new one leads straight to the dashboard.
  await fillSignIn(page, 'admin', NEW_PASSWORD);
  assert.equal(path(), '/');
  await page.goto(app.url('/'));
  assert.equal(path(), '/');
  app.checkPages();
});
