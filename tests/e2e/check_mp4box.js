'use strict';
// Reads every case's stream with the mp4box package and compares it with what was fed in.
const fs = require('fs');
const path = require('path');
const MP4Box = require('mp4box');
const { workDir, loadCases, Checker, Results } = require('./e2e_common');

function parse(file) {
  const bytes = fs.readFileSync(file);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  buffer.fileStart = 0;
  const mp4 = MP4Box.createFile();
  let info = null;
  const errors = [];
  mp4.onReady = (i) => { info = i; };
  mp4.onError = (e) => errors.push(String(e));
  mp4.appendBuffer(buffer);
  mp4.flush();
  return { mp4, info, errors, bytes };
}

function check(work, c) {
  const k = new Checker();
  const { mp4, info, errors, bytes } = parse(path.join(work, c.dir, 'stream.mp4'));
  k.equal('parse errors', errors.join('; '), '');
  if (!info) return ['no movie box found'];
  const index = c.index !== false;
  k.equal('top-level boxes', mp4.boxes.map((b) => b.type).join(' '),
    ['ftyp', 'moov', ...c.fragments.flatMap(() => ['moof', 'mdat']), ...(index ? ['mfra'] : [])]
      .join(' '));
  k.equal('track count', info.tracks.length, 1);
  k.equal('video track count', info.videoTracks.length, 1);
  const trak = mp4.moov && mp4.moov.traks[0];
  if (!trak) return k.failures.concat(['no track']);
  k.equal('handler', trak.mdia.hdlr.handler, 'vide');
  k.equal('track timescale', trak.mdia.mdhd.timescale, c.timescale || 12800);
  const entry = trak.mdia.minf.stbl.stsd.entries[0];
  k.equal('sample entry', entry.type, 'avc1');
  k.equal('codec string', entry.getCodec(), c.codec);
  k.equal('width', entry.width, c.width);
  k.equal('height', entry.height, c.height);
  // The track header's size is the display size: the pixel aspect ratio widens it.
  const sar = c.sar ? c.sar[0] / c.sar[1] : 1;
  k.near('track width', info.tracks[0].track_width, c.width * sar, 1);
  k.equal('track height', info.tracks[0].track_height, c.height);
  const pasp = entry.pasp ? [entry.pasp.hSpacing, entry.pasp.vSpacing] : null;
  k.equal('pasp', JSON.stringify(pasp), JSON.stringify(c.sar || null));
  // The track header's matrix (a, b, c, d in 16.16): the clockwise turn for display.
  const turns = { 0: [1, 0, 0, 1], 90: [0, 1, -1, 0], 180: [-1, 0, 0, -1], 270: [0, -1, 1, 0] };
  const m = trak.tkhd.matrix;
  k.equal('track matrix a b c d', JSON.stringify([m[0], m[1], m[3], m[4]].map((v) => v / 65536)),
    JSON.stringify(turns[c.rotation || 0]));
  if (entry.avcC) {
    const box = bytes.subarray(entry.avcC.start + entry.avcC.hdr_size, entry.avcC.start + entry.avcC.size);
    k.equal('avcC payload', Buffer.from(box).toString('hex'), c.avcc);
  } else {
    k.true('avcC box present', false);
  }

  const samples = trak.samples;
  k.equal('sample count', samples.length, c.samples.length);
  // Rounded to the 1/12800 s tick, times are within one; the host's own are exact.
  const tick = c.exact ? 0 : 1;
  const fragmentOf = [];
  c.fragments.forEach((f, n) => {
    const end = n + 1 < c.fragments.length ? c.fragments[n + 1].first : c.samples.length;
    for (let i = f.first; i < end; i++) fragmentOf[i] = n;
  });
  const count = Math.min(samples.length, c.samples.length);
  // This parser counts decode times on from the first sample's through every duration; a
  // fragment's own start is its tfdt, so each sample's time is its fragment's tfdt plus the
  // durations before it in that fragment.
  const starts = mp4.moofs.map((moof) => moof.trafs[0] && moof.trafs[0].tfdt ?
    moof.trafs[0].tfdt.baseMediaDecodeTime : null);
  let firstOfFragment = 0;
  for (let i = 0; i < count; i++) {
    const got = samples[i];
    const want = c.samples[i];
    if (i === 0 || got.moof_number !== samples[i - 1].moof_number) firstOfFragment = i;
    const dts = starts[got.moof_number - 1] + got.dts - samples[firstOfFragment].dts;
    k.equal(`sample ${i} size`, got.size, want.size);
    k.near(`sample ${i} decode time`, dts, want.dts, tick);
    k.near(`sample ${i} composition offset`, got.cts - got.dts, want.cto, tick);
    // Two decode times, each within a tick, bound a duration within two.
    k.near(`sample ${i} duration`, got.duration,
      want.duration !== undefined ? want.duration : c.period, 2 * tick);
    k.equal(`sample ${i} sync`, got.is_sync, want.key === 1);
    k.equal(`sample ${i} fragment`, got.moof_number - 1, fragmentOf[i]);
  }

  k.equal('fragment count', mp4.moofs.length, c.fragments.length);
  mp4.moofs.forEach((moof, n) => {
    const traf = moof.trafs[0];
    if (!c.fragments[n]) return;
    k.equal(`fragment ${n} tracks`, moof.trafs.length, 1);
    k.near(`fragment ${n} first decode time`, traf.tfdt ? traf.tfdt.baseMediaDecodeTime : null,
      c.fragments[n].dts, tick);
  });
  // The index at the end points back at the fragments. This parser keeps only the last entry.
  const mfra = mp4.boxes.find((b) => b.type === 'mfra');
  const tfra = mfra && mfra.boxes && mfra.boxes.find((b) => b.type === 'tfra');
  const lastMoof = mp4.moofs[mp4.moofs.length - 1];
  k.true(index ? 'mfra with a tfra box' : 'no mfra', !!tfra === index);
  if (tfra && lastMoof) k.equal('last tfra entry offset', tfra.moof_offset, lastMoof.start);
  return k.failures;
}

function main() {
  const work = workDir();
  const results = new Results(work, 'mp4box');
  for (const c of loadCases(work)) {
    let failures;
    try {
      failures = check(work, c);
    } catch (e) {
      failures = [`reader threw: ${e.stack || e}`];
    }
    results.add(c.case, failures, `${c.samples.length} samples, ${c.fragments.length} fragments`);
  }
  process.exitCode = results.save();
}

main();
