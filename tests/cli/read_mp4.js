'use strict';
// Reads MP4 files with the npm package mp4box, a parser independent of the tool and of FFmpeg,
// for the Python tests: file paths as arguments, a JSON array on standard output with each
// file's video track as mp4box reads it (sample entry, codecs string, timescale, and each
// sample's decode time, composition time, size and sync flag), or {"error": message}.
const fs = require('fs');
const MP4Box = require('mp4box');

function read(file) {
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
  if (errors.length || !info || info.videoTracks.length !== 1) {
    return { error: errors.join('; ') || 'no single video track' };
  }
  const trak = mp4.moov.traks[0];
  return {
    entry: trak.mdia.minf.stbl.stsd.entries[0].type,
    codec: info.videoTracks[0].codec,
    timescale: trak.mdia.mdhd.timescale,
    samples: trak.samples.map((s) => [s.dts, s.cts, s.size, s.is_sync]),
  };
}

process.stdout.write(JSON.stringify(process.argv.slice(2).map(read)));
