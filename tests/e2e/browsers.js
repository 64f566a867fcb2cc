'use strict';
// Launches Debian's browsers headless for the suites: Chromium through playwright-core (DevTools
// protocol), Firefox ESR through puppeteer-core (WebDriver BiDi). Each gets a fresh profile and
// talks to 127.0.0.1 only.
const fs = require('fs');
const os = require('os');
const path = require('path');

const BROWSERS = {
  chromium: ['chromium', 'chromium-browser'],
  firefox: ['firefox-esr', 'firefox'],
};

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch (e) { /* next */ }
    }
  }
  return null;
}

// A page's error console lines, uncaught exceptions and requested URLs, as both drivers report
// them.
function watch(page) {
  const seen = { console: [], requests: [] };
  page.on('console', (m) => { if (m.type() === 'error') seen.console.push(m.text()); });
  page.on('pageerror', (e) => seen.console.push(String(e)));
  page.on('request', (r) => seen.requests.push(r.url()));
  return seen;
}

async function launchChromium(executablePath, profile) {
  const { chromium } = require('playwright-core');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true, // Playwright adds --headless, and --no-sandbox itself
    args: ['--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
  return { newPage: () => context.newPage(), close: () => context.close() };
}

async function launchFirefox(executablePath, profile) {
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath,
    userDataDir: profile,
    headless: true,
    extraPrefsFirefox: {
      // Muted video may play without a gesture.
      'media.autoplay.default': 0,
      'media.autoplay.blocking_policy': 0,
      // Each page is a tab and only one is in front: the others must play and decode too.
      'media.block-autoplay-until-in-foreground': false,
      'media.suspend-background-video.enabled': false,
      // Decode every frame even when late (on a loaded machine), rather than skip to the next
      // key frame.
      'media.decoder.skip-to-next-key-frame.enabled': false,
      // No update, telemetry, captive-portal or connectivity checks.
      'app.update.enabled': false,
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'toolkit.telemetry.enabled': false,
    },
  });
  return { newPage: () => browser.newPage(), close: () => browser.close() };
}

// Starts the named browser ('chromium' or 'firefox'); close() ends it and removes its profile.
async function launch(name) {
  const names = BROWSERS[name];
  if (!names) throw new Error(`unknown browser ${name}`);
  const executablePath = findOnPath(names);
  if (!executablePath) throw new Error(`no ${names.join(' or ')} on PATH`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `fragmux-${name}-`));
  let browser;
  try {
    browser = await (name === 'chromium' ? launchChromium : launchFirefox)(executablePath, profile);
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  return {
    newPage: browser.newPage,
    async close() {
      try {
        await browser.close();
      } finally {
        fs.rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

module.exports = { launch, watch, BROWSERS };
