import { useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { setToken } from '../auth';
import { Form, TextField } from '../components/form';
import { useAction } from '../components/hooks';
import { ActionNotice } from '../components/ui';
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
        <h1>Hotspot admin</h1>
        <Form onSubmit={submit} busy={action.busy} submitText="Log in">
          <TextField label="Admin password" type="password" autocomplete="current-password" value={password} onValue={setPassword} autofocus />
        </Form>
        <ActionNotice action={action} />
      </div>
    </div>
  );
}
