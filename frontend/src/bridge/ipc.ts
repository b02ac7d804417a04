// SPDX-License-Identifier: MIT
// The named commands and events between the page and the native side: names,
// arguments (camelCase keys) and replies, one entry per command of the native
// command table. A failed command rejects with its error text.

/** Any JSON value, for members the page passes on without reading. */
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

export type OutputFormat = 'wav' | 'flac' | 'mp3';
export type RequestDevice = 'auto' | 'cpu' | 'cuda' | 'directml' | 'mps';

/** Tempo and key estimate of a song, as the worker writes it. */
export interface Analysis {
  bpm?: number | null;
  key?: string | null;
  key_es?: string | null;
  camelot?: string | null;
}

export interface AccountState {
  signedIn: boolean;
  email?: string | null;
  djName?: string | null;
}

export interface Settings {
  errorReports: boolean;
  helpImprove: boolean;
}

/** Reply of `detect_tools`: the engine's tool check. */
export interface ToolCheck {
  ffmpeg: boolean;
  python: boolean;
  worker: boolean;
  cuda: boolean;
  directml: boolean;
  device: string;
  deviceLabel: string | null;
  gpuName: string | null;
  torch: string | null;
  backends: JsonValue;
  audioSeparator: boolean;
  roformerModel: boolean;
  karaokeModel: boolean;
  drumsepModel: boolean;
  message: string;
}

/**
 * `list_jobs` with `withStatus`: the entries, the folders whose drive did
 * not answer in time (a hung share, a stalled stick), listed without them,
 * and what the native side found on its way out (a delete cut short) and put
 * back elsewhere than under its own name, each said once (Spanish sentences).
 */
export interface HistoryListing {
  entries: HistoryEntry[];
  notAnswering: string[];
  putBack?: string[];
}

/** One finished job of `list_jobs`. */
export interface HistoryEntry {
  dir: string;
  input: string;
  songName: string;
  profile: string | null;
  format: string | null;
  createdAt: number;
  analysis: Analysis | null;
  stemCount: number;
  available: boolean;
  requestedBy: string | null;
  /** Who saved the job, when another user did (a shared folder); absent or null for the user's own. */
  owner?: string | null;
}

/** Reply of `open_job`: a job folder loaded as a Studio session. */
export interface JobSessionReply {
  dir: string;
  input: string;
  profile: string | null;
  format: string | null;
  stems: Record<string, string>;
  analysis: Analysis | null;
  singTrack: string | null;
}

export interface WaveformPeaks {
  peaks: number[];
  duration: number;
  secondsPerPeak: number;
}

export interface Span {
  start: number;
  end: number;
}

export interface MixStem {
  path: string;
  gain: number;
  silences?: Span[];
}

export interface ExportMixRequest {
  outputDir: string;
  stems: MixStem[];
  format: string;
  label: string;
  range?: Span | null;
  kind?: 'mix' | 'stem';
}

export interface ExportStemsRequest {
  outputDir: string;
  stems: Record<string, string>;
  label: string;
}

export interface SeparateRequest {
  input: string;
  outputDir?: string;
  model?: string;
  format?: OutputFormat;
  device?: RequestDevice;
  shifts?: number;
  profile?: string;
}

/** The engine variant: a catalog variant, the platform's own, or none when unknown. */
export type EngineStatusVariant = 'cuda' | 'directml' | 'cpu' | 'macos-arm64' | 'linux-x86_64';

export interface EngineStatus {
  installed: boolean;
  /** None for an engine found at start-up or when no variant fits the computer. */
  variant: EngineStatusVariant | null;
  missing: string[];
  hardware: {
    gpu: string | null;
    nvidia: boolean;
    dedicated: boolean;
    ramGb: number | null;
    freeGb: number | null;
  };
  /** Present only when the computer cannot run any engine. */
  unsupported?: string;
}

export interface ReportPreview {
  recent_errors: string | null;
  system_report: JsonValue;
}

export interface AppVersionPolicy {
  minimumVersion: string | null;
  latestVersion: string | null;
  downloadUrl: string | null;
}

export type AssistantTarget = 'claude' | 'chatgpt';

export interface McpConnectReply {
  path: string;
  backup: string | null;
  already: boolean;
  installed: boolean;
}

export interface McpConnectedStatus {
  claude: boolean;
  chatgpt: boolean;
  claudeConfigured: boolean;
  chatgptConfigured: boolean;
  chatgptApp: boolean;
  codex: boolean;
  claudeCode: boolean;
}

export interface McpOtherAppSetup {
  path: string;
  instructions: string;
  command: string;
  config: string;
  claudeCode: string;
}

/** The job the app is running (or starting) when the page asks. */
export interface CurrentSeparation {
  jobId: string;
  status: 'queued' | 'running';
  pct: number | null;
  message: string | null;
  input: string | null;
  profile: string | null;
  format: string | null;
  outputDir: string | null;
  /** Whole milliseconds since the job started; null when the app does not know. */
  elapsedMs: number | null;
  /** An assistant's job: what its progress events carry. */
  ai: AiDetails | null;
}

type NoArgs = Record<never, never>;

/** Every command: its arguments and its reply. */
export interface Commands {
  open_job: { args: { dir: string }; result: JobSessionReply };
  open_url: { args: { url: string }; result: null };
  /**
   * `limit` entries (200 when none is named), those after the entry `after`
   * in the history's order, none of the `hidden` session folders.
   */
  list_jobs: {
    args: {
      extraDirs: string[];
      limit?: number;
      after?: { createdAt: number; dir: string };
      hidden?: string[];
      withStatus?: boolean;
    };
    /** The entries alone, or with `withStatus` the folders that did not answer too. */
    result: HistoryEntry[] | HistoryListing;
  };
  export_mix: { args: { request: ExportMixRequest }; result: string };
  delete_job: { args: { dir: string; extraDirs: string[] }; result: null };
  list_media: { args: { dir: string }; result: string[] };
  updater_log: { args: { message: string }; result: null };
  mcp_connect: { args: { target: AssistantTarget }; result: McpConnectReply };
  detect_tools: { args: NoArgs; result: ToolCheck };
  retry_ai_job: { args: { jobId: string }; result: string };
  settings_get: { args: NoArgs; result: Settings };
  settings_set: { args: { settings: Settings }; result: null };
  engine_pause: { args: NoArgs; result: null };
  load_waveform: { args: { path: string; slot?: string | null }; result: WaveformPeaks };
  release_waveforms: { args: { slots: string[] }; result: null };
  account_state: { args: NoArgs; result: AccountState };
  account_login: { args: { provider: string }; result: null };
  engine_status: { args: NoArgs; result: EngineStatus };
  engine_cancel: { args: NoArgs; result: null };
  job_disk_usage: { args: { dir: string; extraDirs: string[] }; result: number };
  account_logout: { args: NoArgs; result: AccountState };
  report_problem: {
    args: { message: string; attachLog: boolean; attachSystem: boolean };
    result: { reference: string };
  };
  report_preview: { args: { attachLog: boolean; attachSystem: boolean }; result: ReportPreview };
  engine_install: { args: NoArgs; result: null };
  export_ni_stems: { args: { request: ExportStemsRequest }; result: string };
  account_refresh: { args: NoArgs; result: AccountState };
  start_separation: { args: { request: SeparateRequest }; result: string };
  open_in_explorer: { args: { path: string }; result: null };
  cancel_separation: { args: NoArgs; result: null };
  export_diagnostic: { args: NoArgs; result: string };
  app_version_policy: { args: NoArgs; result: AppVersionPolicy | null };
  current_separation: { args: NoArgs; result: CurrentSeparation | null };
  mcp_other_app_setup: { args: NoArgs; result: McpOtherAppSetup };
  account_cancel_login: { args: NoArgs; result: null };
  open_update_download: { args: { url: string | null }; result: null };
  mcp_connected_status: { args: NoArgs; result: McpConnectedStatus };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandResult<C extends CommandName> = Commands[C]['result'];

/** The 36 command names, in the order of the native command table. */
export const COMMAND_NAMES = [
  'open_job',
  'open_url',
  'list_jobs',
  'export_mix',
  'delete_job',
  'list_media',
  'updater_log',
  'mcp_connect',
  'detect_tools',
  'retry_ai_job',
  'settings_get',
  'settings_set',
  'engine_pause',
  'load_waveform',
  'release_waveforms',
  'account_state',
  'account_login',
  'engine_status',
  'engine_cancel',
  'job_disk_usage',
  'account_logout',
  'report_problem',
  'report_preview',
  'engine_install',
  'export_ni_stems',
  'account_refresh',
  'start_separation',
  'open_in_explorer',
  'cancel_separation',
  'export_diagnostic',
  'app_version_policy',
  'current_separation',
  'mcp_other_app_setup',
  'account_cancel_login',
  'open_update_download',
  'mcp_connected_status',
] as const satisfies readonly CommandName[];

/** Details of a job an assistant started, carried by its progress events. */
export interface AiDetails {
  requester?: string | null;
  input?: string | null;
  profile?: string | null;
  format?: string | null;
  outputDir?: string | null;
  retryOf?: string | null;
}

/** The worker's own progress line, passed through as an object. */
export interface RawWorkerLine {
  analysis?: Analysis | null;
  sing_track?: string | null;
  [key: string]: JsonValue | Analysis | undefined;
}

export interface SeparationProgress {
  stage: string;
  pct: number;
  message: string | null;
  error: string | null;
  stems: Record<string, string> | null;
  manifest: string | null;
  raw: RawWorkerLine | null;
  jobId: string;
  ai?: AiDetails;
  /** Read before `raw` when a sender puts them on the payload itself. */
  analysis?: Analysis | null;
  sing_track?: string | null;
}

export type EngineDownloadState =
  | 'waiting'
  | 'downloading'
  | 'verifying'
  | 'unpacking'
  | 'done'
  | 'error'
  | 'paused'
  | 'cancelled';

export interface EngineProgress {
  file: string;
  received: number;
  total: number;
  state: EngineDownloadState;
  error?: string | null;
}

export interface AccountLoginEvent {
  status: 'waiting' | 'signed-in' | 'error' | 'cancelled';
  error?: string;
  state?: AccountState;
  /** With "signed-in": why the sign-in could not be saved (it holds for this run only). */
  saveError?: string;
  /**
   * With "waiting": why the browser cannot hand the sign-in link back to the
   * app ("link_not_indexed": no program registered for the scheme;
   * "no_link_handler": no desktop entry lists it).
   */
  linkProblem?: string;
}

/** Every event the page listens to, with its payload. */
export interface Events {
  'separation-progress': SeparationProgress;
  'engine-progress': EngineProgress;
  'account-login': AccountLoginEvent;
  /** An assistant job id whose result should be opened. */
  'tray-open-result': string;
}

export type EventName = keyof Events;

export const EVENT_NAMES = [
  'separation-progress',
  'engine-progress',
  'account-login',
  'tray-open-result',
] as const satisfies readonly EventName[];
