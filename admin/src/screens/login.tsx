import { useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { setToken } from '../auth';
import { Form, TextField } from '../components/form';
import { useAction } from '../components/hooks';
import { ActionNotice } from '../components/ui';
import { t } from '../lib/i18n';
import { api } from '../services';

/** Sends a fresh machine to the server's setup wizard when the login answer asks for it. */
function followRedirect(e: unknown): void {
  if (e instanceof ApiError && e.redirect) window.location.assign(e.redirect);
}

export function LoginScreen() {
  const [password, setPassword] = useState('');
  const action = useAction();

  const submit = () =>
    action.run(async () => {
      try {
        const { token } = await api.login(password);
        setToken(token);
      } catch (e) {
        followRedirect(e);
        throw e;
      }
    });

  return (
    <div class="login">
      <div class="card login-card">
        <h1>{t('Hotspot admin')}</h1>
        <Form onSubmit={submit} busy={action.busy} submitText="Log in">
          <TextField label="Admin password" type="password" autocomplete="current-password" value={password} onValue={setPassword} autofocus />
        </Form>
        <ActionNotice action={action} />
        <ForgottenPassword onReset={setPassword} />
      </div>
    </div>
  );
}

/** The way back for an owner who forgot the password: the machine's set-up code. */
function ForgottenPassword({ onReset }: { onReset: (password: string) => void }) {
  const [code, setCode] = useState('');
  const [next, setNext] = useState('');
  const action = useAction();
  const submit = async () => {
    const done = await action.run(() => api.resetPassword(code, next), t('The new password is set. Log in with it above.'));
    if (done) onReset(next);
  };
  return (
    <details class="advanced forgot">
      <summary>{t('Forgot the password?')}</summary>
      <p class="muted">
        {t("Type the machine's set-up code and a new password. The board shows the code when you run {showCommand} on its console; {resetCommand} there sets a new password too.", {
          showCommand: 'quenlark setup-code',
          resetCommand: 'quenlark reset-password',
        })}
      </p>
      <Form onSubmit={submit} busy={action.busy} submitText="Set the new password">
        <TextField label="Set-up code" autocomplete="one-time-code" autocapitalize="characters" spellcheck={false} value={code} onValue={setCode} />
        <TextField label="New password" type="password" autocomplete="new-password" value={next} onValue={setNext} />
      </Form>
      <ActionNotice action={action} />
    </details>
  );
}
