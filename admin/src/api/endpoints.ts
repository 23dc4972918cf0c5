// Every admin route the app uses, typed, in one place. Screens call these and
// never build URLs themselves.

import { query, seg, type ApiClient, type ProgressFn } from './client';

/** The portal's two pictures. */
export type BrandingKind = 'logo' | 'background';
import type {
  AccessEntry,
  ClientPage,
  CoinCollection,
  CoinLogFilter,
  CoinLogPage,
  CollectionsAnswer,
  Dashboard,
  FleetAction,
  FleetSettings,
  FleetSettingsInput,
  FleetStatus,
  FleetView,
  GenerateVouchersInput,
  GenerateVouchersResult,
  VoucherBatch,
  VoucherCards,
  LogsAnswer,
  NetworkAnswer,
  NetworkApplied,
  NetworkConfig,
  SalesReport,
  Schedule,
  ScheduleAction,
  Session,
  SettingsMap,
  Success,
  SystemInfo,
  TimerRate,
  TimerRateInput,
  TrustedDevice,
  UnitList,
  AddedUnit,
  UpdateInfo,
  UpdateProgress,
  Voucher,
  VoucherPage,
} from './types';

const A = '/api/admin';
const SYS = `${A}/system`;

/** The two domain lists share every operation; only the path differs. */
export type AccessListKind = 'walled-garden' | 'site-blocks';

export function makeApi(c: ApiClient) {
  const accessList = (kind: AccessListKind) => ({
    list: () => c.get<AccessEntry[]>(`${A}/${kind}`),
    add: (domain: string) => c.post<AccessEntry>(`${A}/${kind}`, { domain }),
    remove: (id: number) => c.del<Success>(`${A}/${kind}/${seg(id)}`),
  });

  return {
    login: (password: string) => c.post<{ token: string }>(`${A}/login`, { password }),
    /** A forgotten password replaced by the owner who has the machine's set-up code. */
    resetPassword: (setupCode: string, newPassword: string) =>
      c.post<{ success: boolean }>('/setup/password', { setupCode, newPassword }),
    changePassword: (current: string, next: string) =>
      c.post<Success & { token: string }>(`${A}/settings/password`, { current, new: next }),

    dashboard: () => c.get<Dashboard>(`${A}/dashboard`),
    fleet: {
      machines: () => c.get<FleetView>(`${A}/fleet/machines`),
      settings: () => c.get<{ settings: FleetSettings; status: FleetStatus }>(`${A}/fleet`),
      save: (input: FleetSettingsInput) => c.put<{ settings: FleetSettings; status: FleetStatus }>(`${A}/fleet`, input),
      command: (target: string, action: FleetAction, args: Record<string, unknown>) =>
        c.post<{ id: string }>(`${A}/fleet/command`, { target, action, args }),
    },

    sessions: {
      list: () => c.get<Session[]>(`${A}/sessions`),
      kick: (mac: string) => c.post<Success>(`${A}/sessions/${seg(mac)}/kick`),
      pause: (mac: string) => c.post<Success>(`${A}/sessions/${seg(mac)}/pause`),
      resume: (mac: string) => c.post<Success>(`${A}/sessions/${seg(mac)}/resume`),
      extend: (mac: string, minutes: number, dataMb = 0) => c.post<Success>(`${A}/sessions/${seg(mac)}/extend`, dataMb > 0 ? { minutes, dataMb } : { minutes }),
      toVoucher: (mac: string) => c.post<Voucher>(`${A}/sessions/${seg(mac)}/to-voucher`),
      transfer: (mac: string, newMac: string, newIp: string) =>
        c.post<Success>(`${A}/sessions/${seg(mac)}/transfer`, { newMac, newIp }),
    },

    clients: {
      list: (page: number, limit: number) => c.get<ClientPage>(`${A}/clients${query({ page, limit })}`),
      block: (mac: string) => c.post<Success>(`${A}/clients/${seg(mac)}/block`),
      unblock: (mac: string) => c.post<Success>(`${A}/clients/${seg(mac)}/unblock`),
      setLabel: (mac: string, label: string) => c.put<Success>(`${A}/clients/${seg(mac)}/label`, { label }),
    },

    rates: {
      list: () => c.get<TimerRate[]>(`${A}/timer-rates`),
      create: (rate: TimerRateInput) => c.post<TimerRate>(`${A}/timer-rates`, rate),
      update: (id: number, changes: Partial<TimerRateInput>) => c.put<TimerRate>(`${A}/timer-rates/${seg(id)}`, changes),
      remove: (id: number) => c.del<Success>(`${A}/timer-rates/${seg(id)}`),
    },

    vouchers: {
      /** `used`: "true" for used and revoked, "false" for not yet used, "" for all. */
      list: (p: { page: number; limit: number; used?: string; batchId?: string }) =>
        c.get<VoucherPage>(`${A}/vouchers${query({ page: p.page, limit: p.limit, used: p.used, batch_id: p.batchId })}`),
      batches: () => c.get<VoucherBatch[]>(`${A}/vouchers/batches`),
      cards: (batchId: string, unusedOnly: boolean) =>
        c.get<VoucherCards>(`${A}/vouchers/cards${query({ batch_id: batchId, used: unusedOnly ? 'false' : '' })}`),
      generate: (input: GenerateVouchersInput) => c.post<GenerateVouchersResult>(`${A}/vouchers/generate`, input),
      revoke: (id: number) => c.post<Success>(`${A}/vouchers/${seg(id)}/revoke`),
    },

    sales: (period: string) => c.get<SalesReport>(`${A}/sales${query({ period })}`),
    salesCsv: (from: string, to: string) => c.download(`${A}/sales.csv${query({ from, to })}`, undefined, 'GET'),

    coinLog: {
      list: (filter: CoinLogFilter, page: number, limit: number) =>
        c.get<CoinLogPage>(`${A}/coin-log${query({ ...filter, page, limit })}`),
      csv: (filter: CoinLogFilter) => c.download(`${A}/coin-log.csv${query({ ...filter })}`, undefined, 'GET'),
      creditUnclaimed: (mac: string) =>
        c.post<{ success: boolean; mac: string; durationMins: number }>(`${A}/coin-log/unclaimed/credit`, { mac }),
      creditHeld: (mac: string) =>
        c.post<{ success: boolean; mac: string; durationMins: number; dataMb: number }>(`${A}/coin-log/held/credit`, { mac }),
      refundHeld: (mac: string) => c.post<{ success: boolean; mac: string; pesos: number }>(`${A}/coin-log/held/refund`, { mac }),
    },

    collections: {
      list: () => c.get<CollectionsAnswer>(`${A}/collections`),
      record: (countedPesos: number | null, unit = '') =>
        c.post<CoinCollection>(`${A}/collections`, { ...(countedPesos === null ? {} : { countedPesos }), ...(unit ? { unit } : {}) }),
      csv: () => c.download(`${A}/collections.csv`, undefined, 'GET'),
    },

    network: {
      get: () => c.get<NetworkAnswer>(`${A}/network`),
      apply: (config: NetworkConfig) => c.post<NetworkApplied>(`${A}/network/apply`, config),
    },

    branding: {
      upload: (kind: BrandingKind, file: Blob) => c.post<{ url: string }>(`${A}/branding/${seg(kind)}`, file),
      remove: (kind: BrandingKind) => c.del<Success>(`${A}/branding/${seg(kind)}`),
    },

    settings: {
      get: () => c.get<SettingsMap>(`${A}/settings`),
      update: (changes: Record<string, string>) => c.put<Success>(`${A}/settings`, changes),
      /** The zone names the machine's zone database accepts, sorted. */
      timeZones: () => c.get<string[]>(`${A}/settings/timezones`),
    },

    walledGarden: accessList('walled-garden'),
    siteBlocks: accessList('site-blocks'),
    accessList,
    trustedDevices: {
      list: () => c.get<TrustedDevice[]>(`${A}/trusted-devices`),
      add: (mac: string, note: string) => c.post<TrustedDevice>(`${A}/trusted-devices`, { mac, note }),
      remove: (id: number) => c.del<Success>(`${A}/trusted-devices/${seg(id)}`),
    },

    units: {
      list: () => c.get<UnitList>(`${A}/units`),
      add: (name: string) => c.post<AddedUnit>(`${A}/units`, { name }),
      remove: (id: number) => c.del<Success>(`${A}/units/${seg(id)}`),
      caCertificate: () => c.download(`${A}/units/ca.crt`, undefined, 'GET'),
    },

    schedules: {
      list: () => c.get<Schedule[]>(`${A}/schedules`),
      create: (action: ScheduleAction, cronExpr: string) => c.post<Schedule>(`${A}/schedules`, { action, cronExpr }),
      remove: (id: number) => c.del<Success>(`${A}/schedules/${seg(id)}`),
    },

    update: {
      check: () => c.get<UpdateInfo>(`${A}/update/check`),
      // `rollback`: the owner asked for a version no newer than the running one.
      install: (version: string, rollback = false) =>
        c.post<{ status: string; version: string }>(`${A}/update/install`, rollback ? { version, rollback } : { version }),
      progress: () => c.get<UpdateProgress>(`${A}/update/progress`),
      rollback: () => c.post<Success>(`${A}/update/rollback`),
    },

    system: {
      info: () => c.get<SystemInfo>(`${SYS}/info`),
      logs: (lines: number) => c.get<LogsAnswer>(`${SYS}/logs${query({ lines })}`),
      reboot: () => c.post<Success>(`${SYS}/reboot`),
      factoryReset: () => c.post<Success>(`${SYS}/factory-reset`, { confirm: true }),
      backup: (onProgress?: ProgressFn) => c.download(`${SYS}/backup`, onProgress),
      restore: (file: Blob, onProgress?: ProgressFn) =>
        c.upload<{ success: boolean; filesRestored: number; message: string }>(`${SYS}/restore`, 'backup', file, onProgress),
    },

    /** Development machines only; production answers 404. */
    devCoin: (pesos: number) => c.post<unknown>(`${A}/dev/coin`, { pesos }),
    /**
     * Asks whether the coin route exists without dropping a coin: a known
     * POST-only path answers 405 to GET, an unknown one 404.
     */
    devCoinAvailable: async (): Promise<boolean> => {
      try {
        await c.get(`${A}/dev/coin`);
        return true;
      } catch (e) {
        return (e as { status?: number }).status !== 404;
      }
    },
  };
}

export type Api = ReturnType<typeof makeApi>;
