// JSON shapes answered by the machine's admin API. Member names are the
// server's; times are RFC 3339 text with the zone offset, null when absent.
// The stored records' shapes are generated from the server's own (records.ts).

import type { AccessEntry, Client, SalesDaily, Schedule, Session, TimerRate, TrustedDevice, Voucher } from './records';

export type { AccessEntry, Client, SalesDaily, Schedule, Session, TimerRate, TrustedDevice, Voucher };

/** What the rate form sends for create and update. */
export type TimerRateInput = Omit<TimerRate, 'id' | 'createdAt' | 'updatedAt'>;

export interface GenerateVouchersInput {
  count: number;
  durationMins: number;
  pricePesos: number;
  dataLimitMb: number | null;
  speedLimitKbps: number | null;
}

/** One generated batch as the batch list shows it. */
export interface VoucherBatch {
  batchId: string;
  count: number;
  unused: number;
  durationMins: number;
  pricePesos: number;
  dataLimitMb: number | null;
  createdAt: string;
}

/** A batch ready to print: its vouchers with their QR codes (SVG text). */
export interface VoucherCards {
  cards: (Voucher & { link: string; qr: string })[];
  portal: string;
  ssid: string;
  /** Joins the Wi-Fi by camera; null without a name and pass phrase. */
  wifiQr: string | null;
}

export interface GenerateVouchersResult {
  batchId: string;
  count: number;
  vouchers: Voucher[];
}

export interface Page {
  total: number;
  page: number;
  limit: number;
}
export interface ClientPage extends Page {
  clients: Client[];
}
export interface VoucherPage extends Page {
  vouchers: Voucher[];
}

export interface SalesReport {
  period: string;
  startDate: string;
  data: SalesDaily[];
  totalIncome: number;
  totalSessions: number;
  /** Megabytes sold in the period (data rates and data vouchers). */
  totalDataMb: number;
}

export interface UnitBox {
  unit: string;
  pesosSinceCollection: number;
  lastCollectedAt: string | null;
}

export interface CoinBox {
  pesosSinceCollection: number;
  lastCollectedAt: string | null;
  unclaimedPesos: number;
  /** Each coin-slot unit's own box; absent without units. */
  units?: UnitBox[];
}

export interface Dashboard {
  activeSessions: number;
  todayRevenue: number;
  totalClients: number;
  revenueChart: SalesDaily[];
  apWarning: string;
  coinBox: CoinBox;
  storage: StorageHealth | null;
  fleet: FleetStatus | null;
}

// One machine of the fleet as this machine hears it over the broker.
export interface FleetMachine {
  id: string;
  online: boolean | null;
  since: string | null;
  state: {
    name: string;
    version: string;
    sessions: number;
    todaySalesPesos: number;
    coinBox: CoinBox | null;
    storage: StorageHealth | null;
    time: string;
  } | null;
  lastEvent: FleetEvent | null;
  events: FleetEvent[];
}

export interface FleetEvent {
  id: string;
  type: string;
  time: string;
  machine: string;
  data: Record<string, unknown>;
}

export interface FleetReply {
  id: string;
  machine: string;
  ok: boolean;
  status?: number;
  body?: unknown;
  error?: string;
}

// The fleet link's settings as answered: secrets only as "…Set".
export interface FleetSettings {
  broker: string;
  caFile: string;
  insecure: boolean;
  username: string;
  passwordSet: boolean;
  keySet: boolean;
  prefix: string;
  machineId: string;
  keepAliveSecs: number;
  alerts: string;
}

export type FleetSettingsInput = Partial<Omit<FleetSettings, 'passwordSet' | 'keySet'>> & { password?: string; key?: string };

export type FleetAction = 'reboot' | 'vouchers' | 'extend' | 'end' | 'check_update';

export interface FleetView {
  replies: FleetReply[];
  machines: FleetMachine[];
  totals: { machines: number; online: number; todaySalesPesos: number; coinBoxPesos: number; sessions: number };
}

// The link to the fleet's MQTT broker; the password is never answered.
export interface FleetStatus {
  enabled: boolean;
  connected: boolean;
  since: string | null;
  broker: string;
  topic: string;
  pendingEvents: number;
  error: string;
}

// Whether the data card takes writes; purchases are refused while it does not.
export interface StorageHealth {
  state: 'ok' | 'full' | 'read-only';
  freeBytes: number;
  message: string;
}

export type CoinLogType = 'coin' | 'voucher' | 'free' | 'unclaimed' | 'manual' | 'held' | 'refund';

export interface CoinLogEntry {
  time: string;
  mac: string;
  type: CoinLogType;
  pesos: number;
  minutes: number;
  sessionId: number | null;
  /** The data the sale bought; 0 for time only. */
  dataMb: number;
  /** The coin-slot unit the coins came from; empty for the machine's own slot. */
  unit: string;
}

export interface CoinLogPage extends Page {
  entries: CoinLogEntry[];
  totalPesos: number;
}

export interface CoinLogFilter {
  from?: string;
  to?: string;
  mac?: string;
  type?: CoinLogType | '';
}

export interface CoinCollection {
  id: number;
  collectedAt: string;
  expectedPesos: number;
  countedPesos: number | null;
  differencePesos: number | null;
  /** The unit whose box was emptied; absent for the machine's own. */
  unit?: string;
}

export interface CollectionsAnswer {
  collections: CoinCollection[];
  coinBox: CoinBox;
}

export interface WANConfig {
  interface: string;
  type: string;
  ip: string;
  gateway: string;
  dns: string;
}
export interface LANConfig {
  interface: string;
  ip: string;
  netmask: string;
  dhcpStart: string;
  dhcpEnd: string;
}
export interface HotspotConfig {
  ssid: string;
  password: string;
  channel: number;
  hidden: boolean;
}
/** The answer to a network change: what the owner should know about it. */
export interface NetworkApplied {
  success: string;
  warnings?: string[];
}

export interface NetworkConfig {
  mode: string;
  wan: WANConfig;
  lan: LANConfig;
  hotspot: HotspotConfig;
}

export interface NetworkStatus {
  mode: string;
  lan: { interface: string; ip: string; mac: string; status: string };
  wan: { interface: string; ip: string; gateway: string; dns: string };
  clientCount: number;
  uniqueMacCount: number;
  ssid: string;
}

export interface NetworkAnswer {
  config: NetworkConfig;
  status: NetworkStatus;
}

/** Settings as listed: mirrored numbers come as JSON numbers, stored rows as text. */
export type SettingsMap = Record<string, string | number>;

/** A coin-slot unit of this machine, with what its broker last said. */
export interface CoinUnit {
  id: number;
  name: string;
  username: string;
  /** null until the unit was heard from. */
  online: boolean | null;
  since: string | null;
}

/** Where units reach this machine's broker: TLS only, trusting the units CA. */
export interface UnitBroker {
  host: string;
  port: number;
  url: string;
}

export interface UnitList {
  units: CoinUnit[];
  broker: UnitBroker;
  /** This machine is on its own broker. */
  linked: boolean;
}

/** A unit just added: its password is in this answer only. */
export interface AddedUnit extends CoinUnit {
  password: string;
  broker: UnitBroker;
  topics: { coins: string; status: string };
  brokerError?: string;
}

export type ScheduleAction = 'reboot' | 'backup';
export interface UpdateInfo {
  available: boolean;
  currentVersion: string;
  latestVersion?: string;
  changelog?: string;
  bundleSize?: number;
  error?: string;
  /** false when no update server is set: nothing is looked for. */
  updateServer?: boolean;
}

export interface UpdateProgress {
  status: string;
  percent: number;
  message: string;
  error?: string;
}

export interface SystemInfo {
  version: string;
  uptime: string;
  uptimeSecs: number;
  memTotal: string;
  memFree: string;
  memUsed: string;
  diskInfo: string;
  cpuTemp: string;
  [extra: string]: string | number;
}

export interface LogsAnswer {
  logs: string;
  lines: string;
}

/** Admin success answers carry `success` as the text "true". */
export interface Success {
  success: string | boolean;
  message?: string;
}

/** One running session's counters, as a tick carries them. */
export interface SessionTick {
  mac: string;
  remainingSecs: number;
  dataUsed: number;
  dataLimit: number;
}

/** Every frame on the admin WebSocket, told apart by its event name. */
export type AdminEvent =
  | { event: 'session:ticks'; data: { ticks: SessionTick[] } }
  | { event: 'session:tick'; data: SessionTick }
  | {
      event: 'session:start';
      data: { mac: string; ip: string; sessionId: number; durationMins: number; remainingSecs: number; type: string };
    }
  | { event: 'session:extend'; data: { mac: string; remainingSecs: number } }
  | { event: 'session:pause' | 'session:resume'; data: { mac: string; reason: string; remainingSecs: number } }
  | { event: 'session:kick'; data: { mac: string; sessionId: number } }
  | { event: 'session:expire'; data: { mac: string; reason: 'time' | 'data'; sessionId: number } }
  | { event: 'coin:unclaimed'; data: { amount: number } };

export type AdminEventName = AdminEvent['event'];
