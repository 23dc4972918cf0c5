// The shell: login gate, navigation, the live feed's lifetime, and the route
// table that maps each path under /admin/ to its screen.

import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { clearToken, getToken, onAuthChange } from './auth';
import { DialogHost } from './components/dialog';
import { lazyScreen } from './components/lazy';
import { Link, navigate, useLocation } from './router';
import { ClientsScreen } from './screens/clients';
import { DashboardScreen } from './screens/dashboard';
import { LoginScreen } from './screens/login';
import { SessionsScreen } from './screens/sessions';
import { VouchersScreen } from './screens/vouchers';
import { getMachineName, onMachineNameChange, setMachineName } from './lib/settings';
import { getMachineZone, onMachineZoneChange, setMachineZone } from './lib/zone';
import { api, socket } from './services';
import { currentLang, setLang, t, type Lang } from './lib/i18n';

type Screen = FunctionComponent<{ params: URLSearchParams }>;

// Screens an owner opens less often load when first shown.
const AccessListsScreen = lazyScreen(() => import('./screens/access_lists').then((m) => m.AccessListsScreen));
const TrustedDevicesScreen = lazyScreen(() => import('./screens/trusted_devices').then((m) => m.TrustedDevicesScreen));
const CoinLogScreen = lazyScreen(() => import('./screens/coin_log').then((m) => m.CoinLogScreen));
const FleetScreen = lazyScreen(() => import('./screens/fleet').then((m) => m.FleetScreen));
const NetworkScreen = lazyScreen(() => import('./screens/network').then((m) => m.NetworkScreen));
const RatesScreen = lazyScreen(() => import('./screens/rates').then((m) => m.RatesScreen));
const SalesScreen = lazyScreen(() => import('./screens/sales').then((m) => m.SalesScreen));
const SchedulesScreen = lazyScreen(() => import('./screens/schedules').then((m) => m.SchedulesScreen));
const SettingsScreen = lazyScreen(() => import('./screens/settings').then((m) => m.SettingsScreen));
const SystemScreen = lazyScreen(() => import('./screens/system').then((m) => m.SystemScreen));
const UnitsScreen = lazyScreen(() => import('./screens/units').then((m) => m.UnitsScreen));
const UpdatesScreen = lazyScreen(() => import('./screens/updates').then((m) => m.UpdatesScreen));
const VoucherPrintScreen = lazyScreen(() => import('./screens/voucher_print').then((m) => m.VoucherPrintScreen));

interface Route {
  path: string;
  title: string;
  screen: Screen;
  /** Shown in the navigation menu. */
  nav?: boolean;
}

const ROUTES: Route[] = [
  { path: '/', title: 'Dashboard', screen: DashboardScreen, nav: true },
  { path: '/fleet', title: 'Fleet', screen: FleetScreen, nav: true },
  { path: '/sessions', title: 'Sessions', screen: SessionsScreen, nav: true },
  { path: '/clients', title: 'Clients', screen: ClientsScreen, nav: true },
  { path: '/rates', title: 'Rates', screen: RatesScreen, nav: true },
  { path: '/vouchers', title: 'Vouchers', screen: VouchersScreen, nav: true },
  { path: '/vouchers/print', title: 'Print vouchers', screen: VoucherPrintScreen },
  { path: '/sales', title: 'Sales', screen: SalesScreen, nav: true },
  { path: '/coins', title: 'Coin log', screen: CoinLogScreen, nav: true },
  { path: '/units', title: 'Units', screen: UnitsScreen, nav: true },
  { path: '/network', title: 'Network', screen: NetworkScreen, nav: true },
  { path: '/sites', title: 'Sites', screen: AccessListsScreen, nav: true },
  { path: '/trusted', title: 'Trusted devices', screen: TrustedDevicesScreen, nav: true },
  { path: '/settings', title: 'Settings', screen: SettingsScreen, nav: true },
  { path: '/schedules', title: 'Schedules', screen: SchedulesScreen, nav: true },
  { path: '/system', title: 'System', screen: SystemScreen, nav: true },
  { path: '/updates', title: 'Updates', screen: UpdatesScreen, nav: true },
];

function useLoggedIn(): boolean {
  const [loggedIn, setLoggedIn] = useState(() => getToken() !== null);
  useEffect(() => {
    const update = () => setLoggedIn(getToken() !== null);
    const off = onAuthChange(update);
    // Another tab may log in or out.
    window.addEventListener('storage', update);
    return () => {
      off();
      window.removeEventListener('storage', update);
    };
  }, []);
  return loggedIn;
}

/**
 * Learns the machine's zone once signed in and re-renders when it changes.
 * True once the zone is known or could not be read (the browser's stands in).
 */
function useMachineZone(loggedIn: boolean): boolean {
  const [, setZone] = useState(getMachineZone());
  const [settled, setSettled] = useState(false);
  useEffect(() => onMachineZoneChange(() => setZone(getMachineZone())), []);
  useEffect(() => {
    if (!loggedIn) return;
    let live = true;
    api.settings
      .get()
      .then((s) => {
        setMachineZone(String(s.timezone ?? ''));
        setMachineName(String(s.machine_name ?? ''));
      })
      .catch(() => {})
      .finally(() => live && setSettled(true));
    return () => {
      live = false;
    };
  }, [loggedIn]);
  return settled;
}

export function App() {
  const loggedIn = useLoggedIn();
  const zoneSettled = useMachineZone(loggedIn);
  const { path, params } = useLocation();
  const [menuOpen, setMenuOpen] = useState(false);
  const [machine, setMachine] = useState(getMachineName());
  useEffect(() => onMachineNameChange(() => setMachine(getMachineName())), []);

  useEffect(() => {
    if (!loggedIn) return;
    socket.start();
    return () => socket.stop();
  }, [loggedIn]);

  // The login form has a path of its own (the setup wizard sends owners
  // there); once logged in it leads to the dashboard.
  useEffect(() => {
    if (loggedIn && path === '/login') navigate('/', true);
  }, [loggedIn, path]);

  useEffect(() => setMenuOpen(false), [path]);

  const route = ROUTES.find((r) => r.path === path);
  const Screen = route?.screen;
  const title = loggedIn ? (route?.title ?? 'Not found') : 'Log in';
  useEffect(() => {
    document.title = `${t(title)} · ${machine || t('Hotspot admin')}`;
  }, [title, machine]);

  if (!loggedIn) {
    return (
      <>
        <div class="login-lang">
          <LanguageSwitch />
        </div>
        <LoginScreen />
        <DialogHost />
      </>
    );
  }

  return (
    <div class={`shell ${path === '/vouchers/print' ? 'shell-print' : ''}`}>
      <header class="topbar no-print">
        <button type="button" class="menu-toggle" aria-label="Menu" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
          ☰
        </button>
        <Link to="/" class="brand">
          {machine || t('Hotspot admin')}
        </Link>
        <LanguageSwitch />
        <button type="button" class="btn btn-small logout" onClick={clearToken}>
          {t('Log out')}
        </button>
      </header>
      <nav class={`sidenav no-print ${menuOpen ? 'open' : ''}`}>
        {ROUTES.filter((r) => r.nav).map((r) => (
          <Link key={r.path} to={r.path} class={r.path === path || (r.path !== '/' && path.startsWith(`${r.path}/`)) ? 'active' : ''}>
            {t(r.title)}
          </Link>
        ))}
      </nav>
      <main class="content">
        {!zoneSettled ? (
          <p class="muted">{t('Loading…')}</p>
        ) : Screen ? (
          <Screen params={params} />
        ) : (
          <section class="page">
            <h1>{t('Not found')}</h1>
            <Link to="/">{t('Go to the dashboard')}</Link>
          </section>
        )}
      </main>
      <DialogHost />
    </div>
  );
}

/** English or Filipino for the whole app, kept on this device. */
function LanguageSwitch() {
  return (
    <select class="lang-switch" aria-label={t('Language')} value={currentLang()} onChange={(e) => setLang((e.target as HTMLSelectElement).value as Lang)}>
      <option value="en">English</option>
      <option value="fil">Filipino</option>
    </select>
  );
}
