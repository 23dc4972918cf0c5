// The one way the app talks HTTP to the machine: adds the bearer token, sends
// and reads JSON, and turns every refusal into an ApiError carrying the
// server's own text, so screens show exactly what the server said.

import { ownerMessage, t } from '../lib/i18n';

export class ApiError extends Error {
  /** HTTP status, or 0 when the machine could not be reached at all. */
  readonly status: number;
  /** Where the server wants the owner to go instead (a fresh machine answers "/setup"). */
  readonly redirect?: string;
  /** The server's own words, before they became the owner's sentence (they name the field at fault). */
  readonly serverText: string;

  constructor(message: string, status: number, redirect?: string, serverText = message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.redirect = redirect;
    this.serverText = serverText;
  }
}

export interface ApiClientOptions {
  /** Prefix for every path; empty in the browser (same origin). */
  baseUrl?: string;
  getToken: () => string | null;
  /** Called when an authenticated request answers 401: the token is gone or expired. */
  onUnauthorized: () => void;
  fetchImpl?: typeof fetch;
}

export type Method = 'GET' | 'POST' | 'PUT' | 'DELETE';
export type ProgressFn = (loaded: number, total: number) => void;

/**
 * Paths whose 401 can mean a wrong password rather than an expired session:
 * the login, and the password change refusing the current password. Neither
 * signs the owner out; the next other request does if the token is gone.
 */
const PASSWORD_PATHS = new Set(['/api/admin/login', '/api/admin/settings/password']);

/** Builds an ApiError from a failed answer's status and body text. */
export function errorFromBody(status: number, bodyText: string): ApiError {
  try {
    const parsed: unknown = JSON.parse(bodyText);
    if (parsed && typeof parsed === 'object' && typeof (parsed as { error?: unknown }).error === 'string') {
      const { error, redirect } = parsed as { error: string; redirect?: unknown };
      return new ApiError(ownerMessage(error), status, typeof redirect === 'string' ? redirect : undefined, error);
    }
  } catch {
    // Not JSON: fall through to the plain text.
  }
  const text = bodyText.trim();
  return new ApiError(text !== '' ? ownerMessage(text) : t('The machine refused the request (HTTP {status}). Try again.', { status }), status, undefined, text);
}

function parseBody(text: string, contentType: string | null): unknown {
  if (text === '') return null;
  if (contentType?.includes('json')) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

export interface ApiClient {
  request<T>(method: Method, path: string, body?: unknown): Promise<T>;
  get<T>(path: string): Promise<T>;
  post<T>(path: string, body?: unknown): Promise<T>;
  put<T>(path: string, body?: unknown): Promise<T>;
  del<T>(path: string): Promise<T>;
  /** Reads a binary answer as a Blob (POST unless told), reporting bytes as they arrive. */
  download(path: string, onProgress?: ProgressFn, method?: Method): Promise<{ blob: Blob; filename: string | null }>;
  /** POSTs one file as a multipart form field, reporting upload progress (browser only). */
  upload<T>(path: string, field: string, file: Blob, onProgress?: ProgressFn): Promise<T>;
}

export function createApiClient(opts: ApiClientOptions): ApiClient {
  const base = opts.baseUrl ?? '';
  const doFetch = opts.fetchImpl ?? ((input, init) => fetch(input, init));

  function authHeaders(): Record<string, string> {
    const token = opts.getToken();
    return token ? { Authorization: `Bearer ${token}` } : {};
  }

  function refuse(path: string, status: number, bodyText: string): ApiError {
    const err = errorFromBody(status, bodyText);
    if (status === 401 && !PASSWORD_PATHS.has(path)) opts.onUnauthorized();
    return err;
  }

  async function send(method: Method, path: string, body?: unknown): Promise<Response> {
    const headers: Record<string, string> = { Accept: 'application/json', ...authHeaders() };
    const init: RequestInit = { method, headers };
    if (typeof Blob !== 'undefined' && body instanceof Blob) {
      // A file goes as it is, under its own type.
      headers['Content-Type'] = body.type || 'application/octet-stream';
      init.body = body;
    } else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    try {
      return await doFetch(base + path, init);
    } catch (e) {
      throw new ApiError(ownerMessage(`cannot reach the machine: ${(e as Error).message}`), 0);
    }
  }

  async function request<T>(method: Method, path: string, body?: unknown): Promise<T> {
    const res = await send(method, path, body);
    const text = await res.text();
    if (!res.ok) throw refuse(path, res.status, text);
    return parseBody(text, res.headers.get('Content-Type')) as T;
  }

  async function download(path: string, onProgress?: ProgressFn, method: Method = 'POST') {
    const res = await send(method, path);
    if (!res.ok) throw refuse(path, res.status, await res.text());
    const disposition = res.headers.get('Content-Disposition') ?? '';
    const filename = /filename="?([^";]+)"?/.exec(disposition)?.[1] ?? null;
    const total = Number(res.headers.get('Content-Length') ?? 0);
    if (!res.body || !onProgress) return { blob: await res.blob(), filename };
    const chunks: Uint8Array[] = [];
    let loaded = 0;
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      loaded += value.byteLength;
      onProgress(loaded, total);
    }
    // A download that stops short is no file to keep.
    if (total > 0 && loaded !== total) throw new ApiError(ownerMessage(`the download stopped after ${loaded} of ${total} bytes`), 0);
    const type = res.headers.get('Content-Type') ?? 'application/octet-stream';
    return { blob: new Blob(chunks as BlobPart[], { type }), filename };
  }

  function upload<T>(path: string, field: string, file: Blob, onProgress?: ProgressFn): Promise<T> {
    // fetch cannot report upload progress; XMLHttpRequest can.
    return new Promise<T>((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', base + path);
      for (const [k, v] of Object.entries(authHeaders())) xhr.setRequestHeader(k, v);
      xhr.setRequestHeader('Accept', 'application/json');
      if (onProgress) xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0);
      xhr.onerror = () => reject(new ApiError(ownerMessage('cannot reach the machine: upload failed'), 0));
      xhr.onload = () => {
        if (xhr.status >= 200 && xhr.status < 300) {
          resolve(parseBody(xhr.responseText, xhr.getResponseHeader('Content-Type')) as T);
        } else {
          reject(refuse(path, xhr.status, xhr.responseText));
        }
      };
      const form = new FormData();
      form.append(field, file, file instanceof File ? file.name : 'upload');
      xhr.send(form);
    });
  }

  return {
    request,
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body),
    put: (path, body) => request('PUT', path, body),
    del: (path) => request('DELETE', path),
    download,
    upload,
  };
}

/**
 * One path segment. MACs keep their colons (legal in a path and what the
 * server's routes expect); anything else that needs it is percent-encoded.
 */
export function seg(value: string | number): string {
  return encodeURIComponent(String(value)).replace(/%3A/gi, ':');
}

/** Query string from the given members, leaving out empty ones. */
export function query(params: Record<string, string | number | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s === '' ? '' : `?${s}`;
}
