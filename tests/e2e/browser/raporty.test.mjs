// Reports and import: the read-only role downloads the device CSV and fetches a PDF report from
// the reports page; the administrator imports a corrections file from the import folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startApp, submit } from './runner.mjs';

test('read-only role: CSV download and an inventory PDF from the reports page', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small'] });
  const page = await app.newPage();
  await app.signIn(page, 'podglad');
  await page.goto(app.url('/raporty'));
  assert.equal(await page.locator('nav a.active').textContent(), 'Raporty');
  assert.ok((await page.locator('a[href$="/karta.pdf"]').count()) > 0);
  assert.equal(await page.locator('form[method="post"]').count(), 0);
  await page.locator('details summary').first().click();
  await app.screenshots(page, 'raporty');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[href="/raporty/urzadzenia.csv"]')]);
  assert.equal(download.suggestedFilename(), 'kolvarine_urzadzenia.csv');
  const bytes = fs.readFileSync(await download.path());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.ok(bytes.subarray(3).toString('utf8').startsWith('id;typ;nazwa;'));

  // Headless Chromium saves a PDF instead of showing it: fetched with the page's session.
  const href = await page.getAttribute('a[href="/raporty/wykaz.pdf"]', 'href');
  const reply = await page.request.get(app.url(href));
  assert.equal(reply.status(), 200);
  assert.match(reply.headers()['content-disposition'], /^inline; filename="kolvarine_wykaz_\d{4}-\d{2}-\d{2}\.pdf"$/);
  assert.equal((await reply.body()).subarray(0, 5).toString('latin1'), '%PDF-');
  fs.writeFileSync(path.join(app.dir, 'wykaz.pdf'), await reply.body());
});

test('administrator: import of a corrections file from the import folder', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small'] });
  const folder = path.join(app.dir, 'import', 'velno');
  fs.mkdirSync(path.join(folder, 'zrzut_nvr'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'zrzut_nvr', 'kanaly.csv'), 'x');
  fs.writeFileSync(
    path.join(folder, 'korekty_2025-03-14.json'),
    JSON.stringify({
      urzadzenia_dodatkowe: [
        { typ: 'switch', nazwa: 'Switch szafa serwerowa', ip: '127.0.9.1' },
        { typ: 'zasilanie', nazwa: 'UPS szafa serwerowa', ip: '127.0.9.2' },
      ],
    }),
  );

  const page = await app.newPage();
  await app.signIn(page, 'admin');
  await page.goto(app.url('/import'));
  assert.equal(await page.locator('nav a.active').textContent(), 'Import');
  assert.deepEqual(await page.locator('.list-group-item').allTextContents(), ['korekty_2025-03-14.json']);
  await app.screenshots(page, 'import');

  let question = '';
  page.once('dialog', (dialog) => {
    question = dialog.message();
    return dialog.accept();
  });
  await submit(page, 'form[action="/import"] button');
  assert.match(question, /import/i);
  assert.equal(await page.locator('[data-klucz="urzadzenia_nowe"]').textContent(), '2');
  await app.screenshots(page, 'import-wynik');

  await page.goto(app.url('/import'));
  await page.getByText('Ostatni import:').waitFor();
  // The last run's counts as a table with their labels, not the stored JSON text.
  const nowe = page.locator('#ostatni-import tr', { has: page.locator('[data-klucz="urzadzenia_nowe"]') });
  assert.equal((await nowe.locator('th').textContent()).trim(), 'Nowe urządzenia');
  assert.equal(await nowe.locator('td').textContent(), '2');
  assert.doesNotMatch(await page.locator('body').textContent(), /\{"urzadzenia_nowe"/);
  await app.screenshots(page, 'import-ostatni');
});
