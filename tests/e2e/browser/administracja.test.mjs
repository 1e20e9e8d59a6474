// Administration as a user clicks through it: an account added, its password reset, its role
// changed and the account deleted; a setting saved; the test e-mail without a mail server; a
// backup made and downloaded; and an operator who sees none of it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { startApp, submit } from './runner.mjs';

test('administrator manages accounts, settings and backups; operator is kept out', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small'] });
  const page = await app.newPage();
  const path = () => new URL(page.url()).pathname;
  const message = (text) => page.locator('main .alert').filter({ hasText: text }).first().waitFor();
  await app.signIn(page, 'admin');

  // Accounts.
  await page.goto(app.url('/uzytkownicy'));
  await page.getByRole('link', { name: 'Użytkownicy' }).waitFor();
  await page.fill('#n-login', 'serwisant');
  await page.fill('#n-haslo', 'Serwis-8');
  await page.selectOption('#n-rola', 'operator');
  await submit(page, 'form[action="/uzytkownicy/dodaj"] [type="submit"]');
  assert.equal(path(), '/uzytkownicy');
  await message('Dodano użytkownika serwisant.');
  const row = 'tr[data-login="serwisant"]';
  assert.equal(await page.textContent(`${row} td:nth-child(2)`).then((s) => s.trim()), 'Operator');

  await page.fill(`${row} input[name="haslo"]`, 'Nowe-haslo-8');
  await submit(page, `${row} form[action$="/haslo"] [type="submit"]`);
  await message('Hasło ustawione — użytkownik zmieni je przy logowaniu.');
  await page.locator(row).getByText('zmiana hasła').waitFor();

  await page.selectOption(`${row} select[name="rola"]`, 'podglad');
  await submit(page, `${row} form[action$="/rola"] [type="submit"]`);
  await message('Rola zmieniona.');
  assert.equal(await page.textContent(`${row} td:nth-child(2)`).then((s) => s.trim()), 'Podgląd');
  await app.screenshots(page, 'uzytkownicy');

  let confirmText = '';
  page.once('dialog', (dialog) => {
    confirmText = dialog.message();
    return dialog.accept();
  });
  await submit(page, `${row} form[action$="/usun"] [type="submit"]`);
  assert.match(confirmText, /„serwisant”/);
  await message('Użytkownik usunięty.');
  assert.equal(await page.locator(row).count(), 0);
  // The own row has no delete button.
  assert.equal(await page.locator('tr[data-login="kierownik"] form[action$="/usun"]').count(), 0);

  // Settings: a stored password is never shown, a saved value is.
  await page.goto(app.url('/ustawienia'));
  await page.fill('input[name="smtp_haslo"]', 'Tajne-Haslo-Poczty-1');
  await submit(page, 'form#form-ustawienia [type="submit"]');
  await message('Ustawienia zapisane.');
  await page.fill('input[name="nazwa_miasta"]', 'Nowy Gród');
  await submit(page, 'form#form-ustawienia [type="submit"]');
  assert.equal(path(), '/ustawienia');
  await message('Ustawienia zapisane.');
  assert.equal(await page.inputValue('input[name="nazwa_miasta"]'), 'Nowy Gród');
  await page.locator('nav').getByText('Nowy Gród').waitFor();
  for (const input of await page.locator('input[type="password"]').all()) {
    assert.equal(await input.inputValue(), '');
  }
  assert.ok(!(await page.content()).includes('Tajne-Haslo-Poczty-1'));

  // The test e-mail with no mail server saved says what is missing.
  await submit(page, 'form[action="/ustawienia/test-mail"] [type="submit"]');
  await message('Uzupełnij serwer SMTP i adres alertów.');

  // A backup now, then its summary; the download is a database file.
  await submit(page, 'form[action="/ustawienia/backup"] [type="submit"]');
  await message('Kopia zapasowa: kolvar_');
  const name = await page.locator('#kopia-zapasowa dd').first().textContent();
  assert.match(name, /^kolvar_\d{4}-\d{2}-\d{2}_\d{6}\.db$/);
  await app.screenshots(page, 'ustawienia');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[href="/api/backup"]')]);
  assert.match(download.suggestedFilename(), /^kolvar_.*\.db$/);
  const file = await download.path();
  assert.equal(fs.readFileSync(file).subarray(0, 15).toString('latin1'), 'SQLite format 3');

  // The operator sees no administration entries and is turned away from them.
  const other = await app.newPage();
  await app.signIn(other, 'operator');
  assert.equal(await other.locator('nav a[href="/uzytkownicy"]').count(), 0);
  assert.equal(await other.locator('nav a[href="/ustawienia"]').count(), 0);
  await other.goto(app.url('/ustawienia'));
  assert.equal(new URL(other.url()).pathname, '/');
  await other.getByText('Nie masz uprawnień do tej operacji.').waitFor();
  app.checkPages();
});
