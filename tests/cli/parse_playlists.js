'use strict';
// Parses HLS media playlists with the npm package hls-parser, a reader independent of the
// tool, for the Python tests: a JSON array of playlist texts on standard input, a JSON array
// of what it read (or {"error": message}) on standard output.
const HLS = require('hls-parser');

// Strict: a playlist that breaks a rule the parser knows is an error, not a warning.
HLS.setOptions({ strictMode: true });

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((text) => {
    try {
      return HLS.parse(text);
    } catch (e) {
      return { error: e.message };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
