// Reads kestle's API from pages in Debian's Chromium: a page of another
// origin, and the dashboard's own page. Prints one JSON object:
// {"other": "<what the other origin's fetch gave>", "own": "<...>"}, where a
// read shows "read:<status>:<first bytes>" and a refused one "refused:<error>".
//
// Usage: node cors.mjs <dashboard page URL> <API URL> <other origin's page URL>
// Every name resolves to 127.0.0.1; certificate errors are ignored, because
// trust is not what this test is about.
import { launchBrowser } from "./harness.mjs";

const [dashboardPage, apiUrl, otherPage] = process.argv.slice(2);
const { context, close } = await launchBrowser(["*"]);

async function readFrom(pageUrl) {
  const page = await context.newPage();
  await page.goto(pageUrl);
  return page.evaluate(async (url) => {
    try {
      const answer = await fetch(url);
      return `read:${answer.status}:${(await answer.text()).slice(0, 40)}`;
    } catch (e) {
      return `refused:${e.message}`;
    }
  }, apiUrl);
}

try {
  const other = await readFrom(otherPage);
  const own = await readFrom(dashboardPage);
  console.log(JSON.stringify({ other, own }));
} finally {
  await close();
}
