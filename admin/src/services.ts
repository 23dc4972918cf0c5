// The app's single API client and live feed, wired to the login state.

import { createApiClient } from './api/client';
import { makeApi } from './api/endpoints';
import { clearToken, getToken } from './auth';
import { AdminSocket, adminSocketUrl } from './ws';

export const api = makeApi(
  createApiClient({
    getToken,
    // The shell watches the token and shows the login form once it is gone.
    onUnauthorized: clearToken,
  }),
);

export const socket = new AdminSocket(() => {
  const token = getToken();
  return token ? adminSocketUrl(window.location, token) : null;
});
