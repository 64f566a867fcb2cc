'use strict';
// Parses HLS playlists with the npm package hls-parser and DASH manifests with mpd-parser,
// readers independent of the tool, for the Python tests: a JSON array of playlist texts (a
// manifest as {"mpd": text}) on standard input, a JSON array of what it read (or
// {"error": message}) on standard output.
const HLS = require('hls-parser');
const MPD = require('mpd-parser');

// Strict: a playlist that breaks a rule the parser knows is an error, not a warning.
HLS.setOptions({ strictMode: true });

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((text) => {
    try {
      if (typeof text === 'object') {
        return MPD.parse(text.mpd, { manifestUri: 'http://127.0.0.1/manifest.mpd' });
      }
      return HLS.parse(text);
    } catch (e) {
      return { error: e.message };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
