// Reading the portal's status page from tests.

// Seconds in the clock's text: "1h 05m 09s", "4m 30s", "45s".
export function parseClock(text) {
  const unit = (u) => { const m = String(text).match(new RegExp('(\\d+)' + u)); return m ? Number(m[1]) : 0; };
  return unit('h') * 3600 + unit('m') * 60 + unit('s');
}

export async function clockSecs(page) {
  return parseClock(await page.locator('#clock').textContent());
}

// Waits until the clock shows fewer seconds than `start`: it counts down.
export async function waitClockBelow(page, start, timeout = 15000) {
  await page.waitForFunction(`(${parseClock.toString()})(document.querySelector('#clock').textContent) < ${start}`,
    undefined, { timeout });
}
