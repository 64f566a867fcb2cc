'use strict';
// The sound cases (av_prepare.py) read with the mp4box package (argument "mp4box"), or played in
// one of Debian's browsers ("chromium" or "firefox") through Media Source Extensions: both
// tracks from one SourceBuffer, or a video muxer's and an audio muxer's files in two.
const fs = require('fs');
const http = require('http');
const path = require('path');
const MP4Box = require('mp4box');
const { launch, watch, BROWSERS } = require('./browsers');
const { workDir, Checker, Results } = require('./e2e_common');

const PAGE = path.join(__dirname, 'av_player.html');

function loadAvCases(work) {
  return JSON.parse(fs.readFileSync(path.join(work, 'av', 'cases.json'), 'utf8'));
}

function parse(file) {
  const bytes = fs.readFileSync(file);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  buffer.fileStart = 0;
  const mp4 = MP4Box.createFile();
  const errors = [];
  let info = null;
  mp4.onReady = (i) => { info = i; };
  mp4.onError = (e) => errors.push(String(e));
  mp4.appendBuffer(buffer);
  mp4.flush();
  return { mp4, info, errors };
}

// Every track's samples at the fed decode times, in its own timescale.
function checkMp4box(c) {
  const k = new Checker();
  for (const f of c.files) {
    const { mp4, info, errors } = parse(f.file);
    k.equal(`parse errors (${f.kind})`, errors.join('; '), '');
    if (!info) return k.failures.concat([`no movie box in ${f.kind}.mp4`]);
    const kinds = { both: ['vide', 'soun'], video: ['vide'], audio: ['soun'] }[f.kind];
    k.equal(`handlers (${f.kind})`, mp4.moov.traks.map((t) => t.mdia.hdlr.handler).join(' '),
      kinds.join(' '));
    mp4.moov.traks.forEach((trak) => {
      const sound = trak.mdia.hdlr.handler === 'soun';
      const fed = sound ? c.audio : c.video;
      const scale = sound ? 1 : 12800 / c.video_rate;
      k.equal(`timescale (${f.kind})`, trak.mdia.mdhd.timescale, sound ? c.audio_rate : 12800);
      k.equal(`samples (${f.kind})`, trak.samples.length, fed.length);
      const wrong = trak.samples.findIndex((s, i) => !fed[i] || s.dts !== fed[i][1] * scale);
      k.equal(`first sample off its fed dts (${f.kind}, ${trak.mdia.hdlr.handler})`, wrong, -1);
    });
  }
  return k.failures;
}

function serve(root) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file = url.pathname === '/' ? PAGE : path.resolve(root, '.' + decodeURIComponent(url.pathname));
    if (file !== PAGE && !file.startsWith(root + path.sep)) file = null;
    if (req.method !== 'GET' || !file) return res.writeHead(404).end();
    fs.readFile(file, (err, data) => {
      if (err) return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Type': file === PAGE ? 'text/html' : 'video/mp4' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Firefox takes MP3 in MP4 only as codecs="mp3"; Chromium has none through MSE at all.
function buffersOf(c, root) {
  const types = { video: `video/mp4; codecs="${c.mse_video}"`, audio: `audio/mp4; codecs="${c.mse_audio}"`,
    both: `video/mp4; codecs="${c.mse_video}, ${c.mse_audio}"` };
  return c.files.map((f) => ({ url: '/' + path.relative(root, f.file), type: types[f.kind] }));
}

function verify(browser, c, r) {
  const k = new Checker();
  if (browser === 'chromium' && c.codec === 'mp3') {
    k.equal('isTypeSupported (Chromium has no MP3 in MP4 through MSE)', r.supported.includes(false), true);
    return k.failures;
  }
  k.equal('isTypeSupported', JSON.stringify(r.supported), JSON.stringify(r.supported.map(() => true)));
  k.equal('errors', r.errors.join('; '), '');
  if (!r.buffered) return k.failures;
  const frame = c.audio_frame / c.audio_rate;
  const videoEnd = c.video.length / c.video_rate;
  const audioStart = c.audio[0][1] / c.audio_rate;
  const audioEnd = c.audio_end / c.audio_rate;
  const one = (what, got, from, to) => {
    k.equal(`${what}: buffered ranges`, got.length, 1);
    if (!got.length) return;
    k.near(`${what}: buffered start (s)`, got[0][0], from, frame / 2);
    k.near(`${what}: buffered end (s)`, got[got.length - 1][1], to, frame / 2);
  };
  if (c.mode === 'muxed') {
    // One SourceBuffer buffers where both tracks have data; Chromium counts its start from the
    // earlier track.
    one('both', r.buffered[0], browser === 'chromium' ? 0 : audioStart, Math.min(videoEnd, audioEnd));
  } else {
    one('video', r.buffered[0], 0, videoEnd);
    one('audio', r.buffered[1], audioStart, audioEnd);
    const ends = r.buffered.map((b) => (b.length ? b[b.length - 1][1] : 0));
    k.true(`audio and video end within one audio frame (${ends.join(', ')})`,
      Math.abs(ends[0] - ends[1]) <= frame);
  }
  k.true('ended fired', r.ended === true);
  k.equal('decoded pictures', r.frames, c.video.length);
  return k.failures;
}

// Plays each case in a page of its own in one browser; buffersOfCase(c, root) names what the
// page appends, one entry a SourceBuffer.
async function play(name, work, cases, buffersOfCase = buffersOf) {
  const root = path.resolve(work);
  const server = await serve(root);
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await launch(name);
  try {
    return await Promise.all(cases.map(async (c) => {
      const page = await browser.newPage();
      const seen = watch(page);
      try {
        await page.goto(`${base}/`);
        const report = await page.evaluate((a) => playAv(a),
          { buffers: buffersOfCase(c, root), timeoutMs: 60000 });
        report.console = seen.console;
        return report;
      } catch (e) {
        return { errors: [`page: ${e.message}`], supported: [], console: seen.console };
      } finally {
        await page.close();
      }
    }));
  } finally {
    await browser.close();
    server.close();
  }
}

async function main() {
  const name = process.argv[2];
  if (name !== 'mp4box' && !BROWSERS[name]) throw new Error('usage: check_av.js mp4box|chromium|firefox');
  const work = workDir();
  const cases = loadAvCases(work);
  const results = new Results(work, `av-${name}`);
  if (name === 'mp4box') {
    for (const c of cases) results.add(`sound ${c.case}`, checkMp4box(c));
  } else {
    const reports = await play(name, work, cases);
    cases.forEach((c, i) => {
      const r = reports[i];
      const failures = verify(name, c, r).concat((r.console || []).map((m) => `console: ${m}`));
      const buffered = (r.buffered || []).map((b) => b.map(([a, e]) => `${a.toFixed(3)}-${e.toFixed(3)}`).join(' '));
      results.add(`sound ${c.case}`, failures, `buffered ${buffered.join(' | ') || 'none'}`);
    });
  }
  process.exitCode = results.save();
}

module.exports = { parse, serve, play, PAGE };

if (require.main === module) {
  main().catch((e) => {
    console.error(e.stack || String(e));
    process.exitCode = 1;
  });
}
