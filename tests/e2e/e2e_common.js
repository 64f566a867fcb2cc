'use strict';
// Shared by the Node checks: cases, results files, comparisons (as e2e_common.py).
const fs = require('fs');
const path = require('path');

function workDir() {
  const dir = process.env.E2E_WORK;
  if (!dir) throw new Error('E2E_WORK is not set');
  return dir;
}

function loadCases(work) {
  return JSON.parse(fs.readFileSync(path.join(work, 'cases.json'), 'utf8'));
}

class Checker {
  constructor() { this.failures = []; }
  equal(what, got, want) {
    if (got !== want) this.failures.push(`${what}: got ${JSON.stringify(got)}, fed ${JSON.stringify(want)}`);
  }
  near(what, got, want, tolerance) {
    if (typeof got !== 'number' || !(Math.abs(got - want) <= tolerance)) {
      this.failures.push(`${what}: got ${got}, fed ${want} (within ${tolerance})`);
    }
  }
  true(what, condition) { if (!condition) this.failures.push(what); }
}

class Results {
  constructor(work, reader) {
    this.file = path.join(work, 'results', `${reader}.json`);
    this.reader = reader;
    this.rows = [];
  }
  add(name, failures, note = '') {
    this.rows.push({ case: name, verdict: failures.length ? 'FAIL' : 'pass', failures, note });
    console.log(`${this.reader} ${name}: ${failures.length ? 'FAIL' : 'pass'} ${note}`.trimEnd());
    for (const f of failures.slice(0, 20)) console.log(`    ${f}`);
    if (failures.length > 20) console.log(`    ... ${failures.length - 20} more`);
  }
  save() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    fs.writeFileSync(this.file, JSON.stringify({ reader: this.reader, rows: this.rows }, null, 1));
    return this.rows.some((r) => r.failures.length) ? 1 : 0;
  }
}

module.exports = { workDir, loadCases, Checker, Results };
