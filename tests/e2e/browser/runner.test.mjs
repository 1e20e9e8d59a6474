// The runner's own guard: a page's request to any host but 127.0.0.1 is aborted and recorded.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startApp } from './runner.mjs';

test('requests to another host are aborted and reported', async (t) => {
  const app = await startApp(t, { accounts: false });
  const page = await app.newPage();
  await page.goto(app.url('/api/ping'));
  assert.deepEqual(JSON.parse(await page.textContent('body')), { app: 'Kolvarine', version: '1.0' });
  app.checkPages();

  // Loopback addresses other than 127.0.0.1, so nothing could leave the machine even unguarded.
  const outcome = await page.evaluate(async () => {
    const results = [];
    for (const target of ['http://127.0.0.2:9/a.js', 'http://localhost:9/b.css']) {
      results.push(await fetch(target).then(() => 'answered', () => 'failed'));
    }
    return results;
  });
  assert.deepEqual(outcome, ['failed', 'failed']);
  assert.throws(() => app.checkPages(), /127\.0\.0\.2:9\/a\.js[\s\S]*localhost:9\/b\.css/);
  app.problems.length = 0;
});

test('each role signs in to the seeded register', async (t) => {
  const app = await startApp(t, { seed: ['register', 'small'] });
  const labels = { admin: 'Administrator', operator: 'Operator', podglad: 'Podgląd' };
  for (const [role, label] of Object.entries(labels)) {
    const page = await app.newPage();
    await app.signIn(page, role);
    assert.equal(new URL(page.url()).pathname, '/');
    await page.getByText(label, { exact: true }).first().waitFor();
    // A device of the register with a note needs attention on the dashboard.
    await page.getByText('Zaparowany obiektyw, do czyszczenia').first().waitFor();
    if (role === 'operator') await app.screenshots(page, 'pulpit-rejestr');
    await page.context().close();
  }
  await assert.rejects(app.signIn(await app.newPage(), { login: 'technik', password: 'zle-haslo' }), /refused/);
});
