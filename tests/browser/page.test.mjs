// The built-in web page in Debian's Chromium, against the real oremind.
// Started by tests/e2e/web/test_browser.py inside the test LAN, which sets:
//   OREMIND_URL          the service, e.g. http://10.77.0.1:8080
//   OREMIND_CONFIG       its configuration file
//   OREMIND_SCREENSHOTS  where a screenshot of each state goes
// The service starts with two miners (10.77.0.5 root/p and 10.77.0.3) and a
// fake Canaan miner answers at 10.77.0.2:4028.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

const base = process.env.OREMIND_URL;
const configPath = process.env.OREMIND_CONFIG;
const shots = process.env.OREMIND_SCREENSHOTS;
assert.ok(base && configPath && shots, 'OREMIND_URL, OREMIND_CONFIG and OREMIND_SCREENSHOTS are required');

const origin = new URL(base).origin;
const requests = [];
let userDataDir;
let context;
let page;

function fileMiners() {
    return JSON.parse(fs.readFileSync(configPath, 'utf8')).miners;
}

async function listedMiners() {
    const response = await fetch(origin + '/v1/get_miners');
    return (await response.json()).miners;
}

async function shot(name) {
    await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
}

function minerRow(address) {
    return page.locator('#miners tbody tr', { hasText: address });
}

async function waitForMessage(text) {
    await page.locator('#message', { hasText: text }).waitFor({ timeout: 15000 });
}

// Runs `action` and returns the one set_miners POST it made, parsed.
async function setMinersPost(action) {
    const before = requests.filter((r) => r.path === '/v1/set_miners').length;
    const [response] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/set_miners', { timeout: 15000 }),
        action(),
    ]);
    const request = response.request();
    assert.equal(request.method(), 'POST');
    assert.equal(request.headers()['content-type'], 'application/json');
    const body = JSON.parse(request.postData());
    for (const miner of body.miners) {
        assert.equal(typeof miner.port, 'number', JSON.stringify(miner));
    }
    assert.equal(requests.filter((r) => r.path === '/v1/set_miners').length, before + 1);
    return body.miners;
}

function keyOf(miner) {
    return [miner.plugin, miner.ip, miner.port, miner.username, miner.password].join('|');
}

function keys(miners) {
    return miners.map(keyOf).sort();
}

async function fillMiner({ plugin, ip, port, username, password }) {
    await page.selectOption('#miner-plugin', plugin);
    await page.fill('#miner-ip', ip);
    await page.fill('#miner-port', port);
    await page.fill('#miner-username', username);
    await page.fill('#miner-password', password);
}

before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'oremind-chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
               '--disable-component-update', '--disable-sync', '--no-first-run'],
        viewport: { width: 1280, height: 900 },
    });
    context.on('request', (r) => {
        const url = new URL(r.url());
        requests.push({ origin: url.origin, path: url.pathname, url: r.url() });
    });
    page = context.pages()[0] ?? await context.newPage();
    page.on('dialog', (dialog) => dialog.accept());
});

after(async () => {
    await context?.close();
    if (userDataDir) {
        fs.rmSync(userDataDir, { recursive: true, force: true });
    }
});

test('shows the status and the configured miners', async () => {
    await page.goto(origin + '/');
    assert.equal(await page.title(), 'Oremind');
    await page.locator('#version', { hasText: '1.0.0' }).waitFor();
    assert.match(await page.locator('#plugins').textContent(), /canaan_avalon/);
    assert.equal(await page.locator('#networks').textContent(), '10.77.0.0/29');
    await minerRow('10.77.0.5:4028').locator('td', { hasText: 'Miner unreachable!' }).waitFor();
    await shot('01-loaded');
});

test('adding a miner posts the whole list and the service keeps it', async () => {
    await fillMiner({ plugin: 'canaan_avalon', ip: '10.77.0.4', port: '4028', username: 'admin', password: 'pw' });
    const previous = fileMiners();
    const sent = await setMinersPost(() => page.click('#miner-save'));
    const added = { plugin: 'canaan_avalon', ip: '10.77.0.4', port: 4028, username: 'admin', password: 'pw' };
    assert.deepEqual(keys(sent), keys([...previous, added]));
    await minerRow('10.77.0.4:4028').waitFor();
    assert.deepEqual(keys(fileMiners()), keys(sent));
    assert.deepEqual(keys(await listedMiners()), keys(sent));
    await shot('02-added');
});

test('deleting a miner posts the list without it', async () => {
    const previous = fileMiners();
    const sent = await setMinersPost(() => minerRow('10.77.0.4:4028').getByRole('button', { name: 'Delete' }).click());
    assert.deepEqual(keys(sent), keys(previous.filter((m) => m.ip !== '10.77.0.4')));
    await minerRow('10.77.0.4:4028').waitFor({ state: 'detached' });
    assert.deepEqual(keys(fileMiners()), keys(sent));
    await shot('03-deleted');
});

async function scan() {
    const [response] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/scan_miners', { timeout: 15000 }),
        page.click('#scan-start'),
    ]);
    return { url: new URL(response.url()), response };
}

// A scan pings first and gives each echo 20 ms: on a loaded machine the kernel
// may deliver a reply later than that, and the service rightly takes it for
// none. A scan that found nothing is run again, three times at most.
async function scanFinding() {
    let result;
    for (let tries = 0; tries < 3; tries++) {
        result = await scan();
        if (result.response.status() !== 200 || (await result.response.json()).miners.length > 0) {
            break;
        }
    }
    return result;
}

test('scanning sends only the filled-in keys and shows what it found', async () => {
    await page.selectOption('#scan-network', '10.77.0.0');
    await page.selectOption('#scan-plugin', 'canaan_avalon');
    let { url } = await scanFinding();
    assert.deepEqual([...url.searchParams.keys()], ['network', 'plugin']);
    assert.equal(url.searchParams.get('network'), '10.77.0.0');
    await page.locator('#scan-results', { hasText: '10.77.0.2:4028' }).waitFor();

    await page.fill('#scan-username', 'root');
    await page.fill('#scan-password', 'a+b&c= #');
    const result = await scanFinding();
    url = result.url;
    assert.deepEqual([...url.searchParams.keys()].sort(), ['network', 'password', 'plugin', 'username']);
    assert.ok(url.search.includes('password=a%2Bb%26c%3D+%23'), url.search);
    assert.deepEqual(await result.response.json(), {
        miners: [{ plugin: 'canaan_avalon', ip: '10.77.0.2', port: 4028, username: 'root', password: 'a+b&c= #' }],
    });
    await page.locator('#scan-results', { hasText: '10.77.0.2:4028' }).waitFor();
    await shot('04-scanned');
});

test('a scan result can be added', async () => {
    const previous = fileMiners();
    const sent = await setMinersPost(() =>
        page.locator('#scan-results tbody tr', { hasText: '10.77.0.2:4028' }).getByRole('button', { name: 'Add' }).click());
    const found = { plugin: 'canaan_avalon', ip: '10.77.0.2', port: 4028, username: 'root', password: 'a+b&c= #' };
    assert.deepEqual(keys(sent), keys([...previous, found]));
    await minerRow('10.77.0.2:4028').waitFor();
    assert.ok(keys(fileMiners()).includes(keyOf(found)));
    await shot('05-added-from-scan');
});

test('a bad scan port shows the service\'s answer', async () => {
    await page.fill('#scan-port', 'x');
    const { url, response } = await scan();
    assert.equal(url.searchParams.get('port'), 'x');
    assert.equal(response.status(), 400);
    await waitForMessage('Invalid `port` parameter!');
    assert.equal(await page.locator('#message').textContent(), 'Invalid `port` parameter!');
    await page.fill('#scan-port', '');
    await shot('06-bad-port');
});

test('an error message is shown as text', async () => {
    await page.route('**/v1/set_miners', (route) => route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: '{ "error": true, "message": "<b>x</b>" }',
    }));
    await fillMiner({ plugin: 'canaan_avalon', ip: '10.77.0.6', port: '4028', username: '', password: '' });
    await page.click('#miner-save');
    await waitForMessage('<b>x</b>');
    assert.equal(await page.locator('#message').textContent(), '<b>x</b>');
    assert.equal(await page.locator('#message b').count(), 0);
    await shot('07-error-as-text');
    await page.unroute('**/v1/set_miners');
});

test('miner fields are shown as text', async () => {
    const username = '<img src=x onerror="window.__x=1">';
    await fillMiner({ plugin: 'canaan_avalon', ip: '10.77.0.6', port: '4028', username, password: '' });
    await setMinersPost(() => page.click('#miner-save'));
    const row = minerRow('10.77.0.6:4028');
    await row.waitFor();
    assert.equal(await row.locator('td').nth(2).textContent(), username);
    assert.equal(await page.locator('#miners img').count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.ok(fileMiners().some((m) => m.username === username));
    await shot('08-fields-as-text');
});

test('every request went to the page\'s own origin', () => {
    assert.ok(requests.length > 0);
    for (const r of requests) {
        assert.equal(r.origin, origin, r.url);
    }
});
