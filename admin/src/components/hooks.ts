// Data hooks shared by the screens: loading with error state, running an
// action with busy/error/success state, and subscribing to the live feed.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { AdminEvent } from '../api/types';
import { confirm, type ConfirmOptions } from './dialog';
import { socket } from '../services';
import type { SocketStatus } from '../ws';

export interface Async<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  reload: () => void;
  setData: (update: (prev: T | undefined) => T | undefined) => void;
}

/** Runs `load` when `deps` change and on reload(); a late answer of an older load is dropped. */
export function useAsync<T>(load: () => Promise<T>, deps: unknown[] = []): Async<T> {
  const [data, setDataState] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [nonce, setNonce] = useState(0);
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    setLoading(true);
    load().then(
      (v) => {
        if (mine !== seq.current) return;
        setDataState(v);
        setError(null);
        setLoading(false);
      },
      (e: Error) => {
        if (mine !== seq.current) return;
        setError(e.message);
        setLoading(false);
      },
    );
  }, [...deps, nonce]);

  const reload = useCallback(() => setNonce((n) => n + 1), []);
  const setData = useCallback((update: (prev: T | undefined) => T | undefined) => setDataState(update), []);
  return { data, error, loading, reload, setData };
}

export interface Action {
  busy: boolean;
  error: string | null;
  message: string | null;
  /** Runs `fn`; on success shows `success` (text or made from the result) and returns the result. */
  run: <R>(fn: () => Promise<R>, success?: string | ((r: R) => string)) => Promise<R | undefined>;
  /** Shows a success text for work finished elsewhere (a dialog). */
  done: (message: string) => void;
  clear: () => void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const run = useCallback(async <R,>(fn: () => Promise<R>, success?: string | ((r: R) => string)) => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      const r = await fn();
      if (success) setMessage(typeof success === 'function' ? success(r) : success);
      return r;
    } catch (e) {
      setError((e as Error).message);
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  const clear = useCallback(() => {
    setError(null);
    setMessage(null);
  }, []);
  const done = useCallback((text: string) => {
    setError(null);
    setMessage(text);
  }, []);
  return { busy, error, message, run, done, clear };
}

/** Calls the latest `handler` for every frame of the admin feed while mounted. */
export function useAdminEvents(handler: (ev: AdminEvent) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => socket.subscribe((ev) => ref.current(ev)), []);
}

export function useSocketStatus(): SocketStatus {
  const [status, setStatus] = useState<SocketStatus>(socket.status);
  useEffect(() => {
    // The status may have moved between the first render and this effect.
    setStatus(socket.status);
    return socket.onStatus(setStatus);
  }, []);
  return status;
}

/** Calls `fn` at most once per `ms`, trailing: bursts of events cause one reload. */
export function useDebounced(fn: () => void, ms: number): () => void {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return useCallback(() => {
    if (timer.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      ref.current();
    }, ms);
  }, [ms]);
}

export interface ListAction extends Action {
  /**
   * Asks `ask` first (when given), runs `fn` with the action's busy/error/
   * success handling, then reloads the list, which may have changed even
   * when the server refused.
   */
  perform: <R>(ask: ConfirmOptions | null, fn: () => Promise<R>, success?: string | ((r: R) => string)) => Promise<R | undefined>;
}

export function useListAction(reload: () => void): ListAction {
  const action = useAction();
  const perform = useCallback(
    async <R,>(ask: ConfirmOptions | null, fn: () => Promise<R>, success?: string | ((r: R) => string)) => {
      if (ask && !(await confirm(ask))) return undefined;
      const r = await action.run(fn, success);
      reload();
      return r;
    },
    [action.run, reload],
  );
  return { ...action, perform };
}
