// The records the app sends, and normalisers that turn whatever arrived into well-formed ones:
// a missing, null or wrong-typed field takes its empty value, counts stay whole and bounded.

export interface Status {
  guard_version: string;
  iocs_version: string;
  realtime: string;
  phase: string;
  scan_done: number;
  scan_total: number;
  scan_current: string;
  last_full: number;
  repos: number;
  service: string;
  service_state: string;
  firewall: string;
  firewall_state: string;
  editors: string[];
  critical: number;
  high: number;
  warning: number;
  have_report: boolean;
  paused_until: number;
  attention: string[];
  level: string;
  managed_by: string;
  to_review: number;
  to_review_severe: number;
  reviews: boolean;
}

export interface Decision {
  id: string;
  path: string;
  title: string;
  severity: string;
  question: string;
  options: string[];
}

export interface ScanProgress {
  Done: number;
  Total: number;
  Current: string;
}

export interface State {
  Connected: boolean;
  Status: Status;
  Decisions: Decision[];
  Scan: ScanProgress | null;
  LastError: string;
  ActivitySeq: number;
}

export interface Alert {
  ts: number;
  severity: string;
  title: string;
  path: string;
  reason: string;
  action: string;
  category: string;
  batch: string;
  key: string;
  reviewed: boolean;
}

export interface HistoryEntry {
  ts: number;
  type: string;
  original: string;
  title: string;
  severity: string;
  restorable: boolean;
  folder: boolean;
}

export interface DayStats {
  day: string;
  files_checked: number;
  threats_stopped: number;
  projects_added: number;
  iocs_updated: boolean;
}

export interface ProjectInfo {
  path: string;
  name: string;
  last_check: number;
  alerts: number;
  locked: number;
}

export interface ActivityEvent {
  ts: number;
  kind: string;
  title: string;
  path: string;
  severity: string;
}

export interface Activity {
  days: DayStats[];
  projects: ProjectInfo[];
  recent: ActivityEvent[];
  files_today: number;
}

export interface FilePreview {
  path: string;
  size: number;
  binary: boolean;
  truncated: boolean;
  text: string;
  lines: number[];
  reason: string;
}

export interface Settings {
  notify_mode: string;
  scan_roots: string[];
}

export interface UpdateInfo {
  state: string;
  version: string;
  can_install: boolean;
  message: string;
}

export interface AppLocation {
  temporary: boolean;
  message: string;
}

export interface TurnOnResult {
  error: string;
  details: string;
}

// Counts above this are shown as this: far beyond anything real, still exact in a double.
export const maxCount = 1e15;

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {};
}

export function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function bool(v: unknown): boolean {
  return v === true;
}

// A whole, non-negative count.
export function count(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return 0;
  return Math.min(Math.floor(v), maxCount);
}

// A time in seconds since 1970; 0 when unknown.
export function seconds(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return 0;
  return Math.min(v, 1e11);
}

function list<T>(v: unknown, each: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(each) : [];
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

// The guard reports editors as a map from editor to state; a list of states is taken too.
function editorStates(v: unknown): string[] {
  if (Array.isArray(v)) return texts(v);
  return Object.values(obj(v)).map(text);
}

export function toStatus(v: unknown): Status {
  const o = obj(v);
  return {
    guard_version: text(o.guard_version),
    iocs_version: text(o.iocs_version),
    realtime: text(o.realtime),
    phase: text(o.phase),
    scan_done: count(o.scan_done),
    scan_total: count(o.scan_total),
    scan_current: text(o.scan_current),
    last_full: seconds(o.last_full),
    repos: count(o.repos),
    service: text(o.service),
    service_state: text(o.service_state),
    firewall: text(o.firewall),
    firewall_state: text(o.firewall_state),
    editors: editorStates(o.editors),
    critical: count(o.critical),
    high: count(o.high),
    warning: count(o.warning),
    have_report: bool(o.have_report),
    paused_until: seconds(o.paused_until),
    attention: texts(o.attention),
    level: text(o.level),
    managed_by: text(o.managed_by),
    to_review: count(o.to_review),
    to_review_severe: count(o.to_review_severe),
    reviews: bool(o.reviews),
  };
}

export function toDecision(v: unknown): Decision {
  const o = obj(v);
  return {
    id: text(o.id),
    path: text(o.path),
    title: text(o.title),
    severity: text(o.severity),
    question: text(o.question),
    options: texts(o.options),
  };
}

export function toState(v: unknown): State {
  const o = obj(v);
  const scan = o.Scan !== null && typeof o.Scan === 'object' && !Array.isArray(o.Scan) ? obj(o.Scan) : null;
  return {
    Connected: bool(o.Connected),
    Status: toStatus(o.Status),
    Decisions: list(o.Decisions, toDecision).filter((d) => d.id !== ''),
    Scan: scan && { Done: count(scan.Done), Total: count(scan.Total), Current: text(scan.Current) },
    LastError: text(o.LastError),
    ActivitySeq: count(o.ActivitySeq),
  };
}

export const emptyState: State = toState({});

export function toAlert(v: unknown): Alert {
  const o = obj(v);
  return {
    ts: seconds(o.ts),
    severity: text(o.severity),
    title: text(o.title),
    path: text(o.path),
    reason: text(o.reason),
    action: text(o.action),
    category: text(o.category),
    batch: text(o.batch),
    key: text(o.key),
    reviewed: bool(o.reviewed),
  };
}

export function toHistoryEntry(v: unknown): HistoryEntry {
  const o = obj(v);
  return {
    ts: seconds(o.ts),
    type: text(o.type),
    original: text(o.original),
    title: text(o.title),
    severity: text(o.severity),
    restorable: bool(o.restorable),
    folder: bool(o.folder),
  };
}

export function toActivity(v: unknown): Activity {
  const o = obj(v);
  return {
    days: list(o.days, (d) => {
      const x = obj(d);
      return {
        day: text(x.day),
        files_checked: count(x.files_checked),
        threats_stopped: count(x.threats_stopped),
        projects_added: count(x.projects_added),
        iocs_updated: bool(x.iocs_updated),
      };
    }),
    projects: list(o.projects, (p) => {
      const x = obj(p);
      return {
        path: text(x.path),
        name: text(x.name),
        last_check: seconds(x.last_check),
        alerts: count(x.alerts),
        locked: count(x.locked),
      };
    }),
    recent: list(o.recent, (e) => {
      const x = obj(e);
      return { ts: seconds(x.ts), kind: text(x.kind), title: text(x.title), path: text(x.path), severity: text(x.severity) };
    }),
    files_today: count(o.files_today),
  };
}

export const emptyActivity: Activity = { days: [], projects: [], recent: [], files_today: 0 };

export function toFilePreview(v: unknown): FilePreview {
  const o = obj(v);
  return {
    path: text(o.path),
    size: count(o.size),
    binary: bool(o.binary),
    truncated: bool(o.truncated),
    text: text(o.text),
    lines: Array.isArray(o.lines) ? o.lines.filter((x): x is number => typeof x === 'number') : [],
    reason: text(o.reason),
  };
}

export function toSettings(v: unknown): Settings {
  const o = obj(v);
  return { notify_mode: text(o.notify_mode), scan_roots: texts(o.scan_roots) };
}

export function toUpdateInfo(v: unknown): UpdateInfo {
  const o = obj(v);
  return { state: text(o.state), version: text(o.version), can_install: bool(o.can_install), message: text(o.message) };
}

export function toAppLocation(v: unknown): AppLocation {
  const o = obj(v);
  return { temporary: bool(o.temporary), message: text(o.message) };
}

export function toTurnOnResult(v: unknown): TurnOnResult {
  const o = obj(v);
  return { error: text(o.error), details: text(o.details) };
}
