// Reads a QR code the way a phone's camera would: from a picture of the
// screen (a Playwright screenshot), with zbar's decoder.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The text of the one QR code in `png` (a Buffer); throws when none is read. */
export function scanQr(png) {
  const dir = mkdtempSync(join(tmpdir(), 'quenlark-qr-'));
  try {
    const file = join(dir, 'code.png');
    writeFileSync(file, png);
    return execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
      .replace(/\n$/, '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
