// Reading the admin token without trusting it: the server alone verifies the
// signature. The app only looks at the expiry so that an owner who returns
// after a day lands on the login form instead of a screen full of errors.

/** Seconds since the epoch at which the token expires, or null when it carries none. */
export function tokenExpiry(token: string): number | null {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    const json = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
    const exp = (JSON.parse(json) as { exp?: unknown }).exp;
    return typeof exp === 'number' && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

/** True when the token's expiry has passed at `nowMs`; a token without a readable expiry is left to the server. */
export function tokenExpired(token: string, nowMs: number): boolean {
  const exp = tokenExpiry(token);
  return exp !== null && exp * 1000 <= nowMs;
}
