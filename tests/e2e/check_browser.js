'use strict';
// Plays the browser cases in one of Debian's browsers (chromium or firefox, the first argument)
// through Media Source Extensions and compares what the media element reports with what was fed
// in.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch, watch, BROWSERS } = require('./browsers');
const { workDir, loadCases, Checker, Results } = require('./e2e_common');

const PAGE = path.join(__dirname, 'player.html');
const TYPES = { '.html': 'text/html', '.mp4': 'video/mp4', '.m4s': 'video/iso.segment' };

// Serves the page and the output directory, read-only, on 127.0.0.1 only.
function serve(root) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file;
    if (url.pathname === '/') {
      file = PAGE;
    } else {
      file = path.resolve(root, '.' + decodeURIComponent(url.pathname));
      if (!file.startsWith(root + path.sep)) file = null;
    }
    if (req.method !== 'GET' || !file) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function verify(browser, c, r) {
  const k = new Checker();
  // Half a frame: rounding stays far below it, a frame lost or shifted moves an end by a whole one.
  const timescale = c.timescale || 12800;
  const within = c.period / timescale / 2;
  k.equal('codec string from the init segment', r.codec, c.codec);
  k.equal(`MediaSource.isTypeSupported(${r.type})`, r.typeSupported, true);
  k.equal('errors', r.errors.join('; '), '');
  if (!r.typeSupported || !r.buffered) return k.failures;
  k.equal('buffered ranges', r.buffered.length, 1);
  if (r.buffered.length) {
    k.near('buffered start (s)', r.buffered[0][0], c.first_pts / timescale, within);
    k.near('buffered end (s)', r.buffered[r.buffered.length - 1][1], c.end_pts / timescale, within);
  }
  k.true('ended fired', r.ended === true);
  k.near('currentTime at the end (s)', r.currentTime, c.end_pts / timescale, within);
  k.equal('decoded frames', r.quality.total, c.samples.length);
  if (r.quality.corrupted !== null) k.equal('corrupted frames', r.quality.corrupted, 0);
  // The display size: the pixel aspect ratio and the rotation apply. Firefox takes no pixel
  // aspect ratio from the container (pasp, the track header's size): it shows the coded size.
  let [width, height] = c.display || [c.width, c.height];
  if (browser === 'firefox' && c.sar) {
    [width, height] = c.rotation % 180 ? [c.height, c.width] : [c.width, c.height];
  }
  k.equal('videoWidth', r.videoWidth, width);
  k.equal('videoHeight', r.videoHeight, height);
  return k.failures;
}

async function main() {
  const name = process.argv[2];
  if (!BROWSERS[name]) throw new Error('usage: check_browser.js chromium|firefox');
  const work = workDir();
  const results = new Results(work, name);
  const cases = loadCases(work).filter((c) => c.browser);
  const server = await serve(path.resolve(work));
  const base = `http://127.0.0.1:${server.address().port}`;
  let browser;
  try {
    browser = await launch(name);
    // Each case in its own page, all playing at once: the wall time is the longest clip's.
    const reports = await Promise.all(cases.map(async (c) => {
      const page = await browser.newPage();
      const seen = watch(page);
      try {
        await page.goto(`${base}/`);
        const seconds = c.end_pts / (c.timescale || 12800);
        const report = await page.evaluate((a) => playCase(a),
          { base: `/${c.dir}/`, files: c.files, timeoutMs: Math.round(seconds * 3000 + 30000) });
        report.console = seen.console;
        return report;
      } catch (e) {
        return { errors: [`page: ${e.message}`], console: seen.console };
      } finally {
        await page.close();
      }
    }));
    cases.forEach((c, i) => {
      const r = reports[i];
      const failures = verify(name, c, r).concat((r.console || []).map((m) => `console: ${m}`));
      const q = r.quality || {};
      const ranges = (r.buffered || []).map(([a, b]) => `${a.toFixed(6)}-${b.toFixed(6)}`).join(' ');
      results.add(c.case, failures, `buffered ${ranges}, ${q.total} frames decoded, ` +
        `${q.dropped} dropped, played ${r.playSeconds ? r.playSeconds.toFixed(1) : '?'} s`);
    });
  } finally {
    if (browser) await browser.close();
    server.close();
  }
  process.exitCode = results.save();
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
