'use strict';
// Opens pages in one headless browser, all at once, waits on each until a condition holds and
// prints what each page reports, for the Python tests.
// usage: node browse.js JOB.json   where JOB is
//   {"browser": "chromium" | "firefox",
//    "pages": [{"url": ..., "until": JS expression, "report": JS expression, "timeoutMs": N}]}
// prints [{"report": value of report, "console": [...], "requests": [...], "error": null}]
const fs = require('fs');
const path = require('path');
const { launch, watch } = require(path.join(__dirname, '..', 'e2e', 'browsers.js'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function visit(browser, job) {
  const page = await browser.newPage();
  const out = { report: null, error: null };
  const seen = watch(page);
  try {
    await page.goto(job.url);
    const deadline = Date.now() + job.timeoutMs;
    for (;;) {
      if (await page.evaluate(job.until)) break;
      if (Date.now() > deadline) {
        out.error = `not done in ${job.timeoutMs} ms: ${job.until}`;
        break;
      }
      await sleep(200);
    }
    out.report = await page.evaluate(job.report);
  } catch (e) {
    out.error = `page: ${e.message}`;
  } finally {
    await page.close();
  }
  out.console = seen.console;
  out.requests = seen.requests;
  return out;
}

async function main() {
  const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const browser = await launch(job.browser);
  try {
    const results = await Promise.all(job.pages.map((p) => visit(browser, p)));
    process.stdout.write(JSON.stringify(results));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
