// The owner's login state: the bearer token kept in localStorage, and a tiny
// subscription so the app shell re-renders when it appears or goes away.

import { tokenExpired } from './auth_token';

const KEY = 'quenlark.adminToken';
const listeners = new Set<() => void>();

function read(): string | null {
  try {
    return localStorage.getItem(KEY);
  } catch {
    return null;
  }
}

export function getToken(): string | null {
  const token = read();
  if (token && tokenExpired(token, Date.now())) {
    clearToken();
    return null;
  }
  return token;
}

export function setToken(token: string): void {
  localStorage.setItem(KEY, token);
  listeners.forEach((fn) => fn());
}

export function clearToken(): void {
  if (read() === null) return;
  localStorage.removeItem(KEY);
  listeners.forEach((fn) => fn());
}

export function onAuthChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}
