// Modal dialogs. `confirm()` asks a yes/no question (optionally making the
// owner type a word first, for steps that cannot be undone) and resolves to
// the answer; one <DialogHost/> in the shell shows it.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../lib/i18n';

export interface ConfirmOptions {
  title: string;
  message: ComponentChildren;
  confirmText?: string;
  danger?: boolean;
  /** When set, the confirm button stays disabled until exactly this text is typed. */
  typed?: string;
}

interface Pending extends ConfirmOptions {
  resolve: (ok: boolean) => void;
}

let show: ((p: Pending | null) => void) | null = null;

export function confirm(opts: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    if (!show) return resolve(false);
    show({ ...opts, resolve });
  });
}

export function Modal({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  // Callers pass a fresh onClose on every render: keep the latest in a ref so
  // the first field is focused once, on opening, and not again on each
  // keystroke (which would pull the cursor out of the field being typed in).
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close.current();
    window.addEventListener('keydown', onKey);
    ref.current?.querySelector<HTMLElement>('input, button')?.focus();
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal" role="dialog" aria-modal="true" aria-label={t(title)} ref={ref}>
        <h2 class="modal-title">{t(title)}</h2>
        {children}
      </div>
    </div>
  );
}

export function DialogHost() {
  const [pending, setPending] = useState<Pending | null>(null);
  const [typed, setTyped] = useState('');
  useEffect(() => {
    show = (p) => {
      setTyped('');
      setPending(p);
    };
    return () => {
      show = null;
    };
  }, []);
  if (!pending) return null;
  const answer = (ok: boolean) => {
    pending.resolve(ok);
    setPending(null);
  };
  const blocked = pending.typed !== undefined && typed !== pending.typed;
  // The word to type stays as it is inside the sentence of either language.
  const [typedBefore, typedAfter] = t('Type {word} to confirm').split('{word}');
  return (
    <Modal title={pending.title} onClose={() => answer(false)}>
      <div class="modal-body">{typeof pending.message === 'string' ? t(pending.message) : pending.message}</div>
      {pending.typed !== undefined && (
        <div class="field">
          <label for="confirm-typed">
            {typedBefore}
            <code class="typed-word">{pending.typed}</code>
            {typedAfter}
          </label>
          <input id="confirm-typed" type="text" autocomplete="off" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        </div>
      )}
      <div class="form-buttons">
        <button type="button" class={`btn ${pending.danger ? 'btn-danger' : 'btn-primary'}`} disabled={blocked} onClick={() => answer(true)}>
          {t(pending.confirmText ?? 'OK')}
        </button>
        <button type="button" class="btn" onClick={() => answer(false)}>
          {t('Cancel')}
        </button>
      </div>
    </Modal>
  );
}
