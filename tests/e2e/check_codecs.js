'use strict';
// The HEVC and AV1 cases (codec_prepare.py) read with the mp4box package (argument "mp4box"), or
// played in one of Debian's browsers ("chromium" or "firefox") through Media Source Extensions,
// with the page of the sound cases. Chromium on Linux has no HEVC decoder: there the check is
// that it says so (isTypeSupported false); Firefox decodes HEVC through the system's FFmpeg.
const fs = require('fs');
const path = require('path');
const { BROWSERS } = require('./browsers');
const { workDir, Checker, Results } = require('./e2e_common');
const { parse, play } = require('./check_av');

const TICKS = 12800;

function checkMp4box(c) {
  const k = new Checker();
  const { mp4, info, errors } = parse(c.file);
  k.equal('parse errors', errors.join('; '), '');
  if (!info) return k.failures.concat(['no movie box']);
  k.equal('codec string', info.videoTracks.map((t) => t.codec).join(' '), c.mse);
  const trak = mp4.moov.traks[0];
  k.equal('timescale', trak.mdia.mdhd.timescale, TICKS);
  k.equal('samples', trak.samples.length, c.frames.length);
  const scale = TICKS / c.rate;
  const wrong = trak.samples.findIndex((s, i) => !c.frames[i] || s.dts !== c.frames[i][1] * scale ||
    s.cts !== c.frames[i][0] * scale || s.is_sync !== c.frames[i][2]);
  k.equal('first sample off its fed times or key flag', wrong, -1);
  return k.failures;
}

function verify(browser, c, r) {
  const k = new Checker();
  if (browser === 'chromium' && c.codec === 'hevc') {
    k.equal('isTypeSupported (Chromium on Linux has no HEVC)', JSON.stringify(r.supported), '[false]');
    return k.failures;
  }
  k.equal('isTypeSupported', JSON.stringify(r.supported), '[true]');
  k.equal('errors', r.errors.join('; '), '');
  if (!r.buffered) return k.failures;
  const frame = 1 / c.rate;
  const shown = c.frames.map((f) => f[0]);
  const ranges = r.buffered[0];
  k.equal('buffered ranges', ranges.length, 1);
  if (ranges.length) {
    k.near('buffered start (s)', ranges[0][0], Math.min(...shown) * frame, frame / 2);
    k.near('buffered end (s)', ranges[0][1], (Math.max(...shown) + 1) * frame, frame / 2);
  }
  k.true('ended fired', r.ended === true);
  k.equal('decoded pictures', r.frames, c.frames.length);
  return k.failures;
}

// One SourceBuffer with the video track file.
function videoBuffer(c, root) {
  return [{ url: '/' + path.relative(root, c.file), type: `video/mp4; codecs="${c.mse}"` }];
}

async function main() {
  const name = process.argv[2];
  if (name !== 'mp4box' && !BROWSERS[name]) throw new Error('usage: check_codecs.js mp4box|chromium|firefox');
  const work = workDir();
  const cases = JSON.parse(fs.readFileSync(path.join(work, 'codecs', 'cases.json'), 'utf8'));
  const results = new Results(work, `codecs-${name}`);
  if (name === 'mp4box') {
    for (const c of cases) results.add(`video ${c.case}`, checkMp4box(c));
  } else {
    const reports = await play(name, work, cases, videoBuffer);
    cases.forEach((c, i) => {
      const r = reports[i];
      const failures = verify(name, c, r).concat((r.console || []).map((m) => `console: ${m}`));
      const buffered = (r.buffered || []).map((b) => b.map(([a, e]) => `${a.toFixed(3)}-${e.toFixed(3)}`).join(' '));
      results.add(`video ${c.case}`, failures, `buffered ${buffered.join(' | ') || 'none'}`);
    });
  }
  process.exitCode = results.save();
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
