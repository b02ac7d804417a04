// SPDX-License-Identifier: MIT
// The signed-in KOVI DJ account: start-up load, browser sign-in followed
// through `account-login`, refresh on focus, sign-out, consents, problem
// reports, the diagnostic and the assistant connection calls.
import type {
  AccountLoginEvent,
  AssistantTarget,
  McpConnectReply,
  McpConnectedStatus,
  McpOtherAppSetup,
  Settings,
} from '../bridge/ipc';
import type { Backend } from '../bridge/port';
import {
  DEFAULT_SETTINGS,
  SIGNED_OUT,
  normalizeAccount,
  normalizeSettings,
  reportArgs,
  reportPreviewText,
  reportReference,
  withSetting,
  type Account,
} from '../common/messages';
import { monotonicNow } from '../common/time';
import {
  ACCOUNT_DEMO,
  DEMO_DIAGNOSTIC_PATH,
  DEMO_RECENT_ERRORS,
  DEMO_REPORT_REFERENCE,
  demoConnectedStatus,
  demoOtherAppSetup,
  type AccountDemo,
} from './demo';
import { Store, type Outcome } from './store';
import { documentView, type WindowView } from './view';

export type Provider = 'google' | 'microsoft';

export type LoginProgress =
  | { status: 'idle' }
  | { status: 'waiting'; provider: Provider; linkProblem?: string }
  | { status: 'error'; provider: Provider; error: string };

export interface AccountControllerState {
  desktop: boolean;
  state: Account;
  loaded: boolean;
  login: LoginProgress;
  settings: Settings;
  version: string;
  /**
   * What the user must know of the session that the native side could not
   * save: a sign-out that did not happen, or a sign-in that holds for this
   * run only. None when there is nothing to tell.
   */
  notice: string | null;
}

export const PROVIDER_NAMES: Readonly<Record<Provider, string>> = { google: 'Google', microsoft: 'Microsoft' };

/** The shortest time between two refreshes started by window focus. */
export const FOCUS_REFRESH_MS = 20_000;
const DEMO_SIGN_IN_MS = 1_400;

export interface AccountOptions {
  view?: WindowView;
  demo?: AccountDemo;
}

const IDLE: LoginProgress = { status: 'idle' };

/** Before the native side's reason when a sign-out could not be saved. */
export const SIGN_OUT_FAILED = 'No se pudo cerrar la sesión: ';
/** Before the native side's reason when a sign-in could not be saved. */
export const SIGN_IN_NOT_SAVED = 'Has entrado, pero al cerrar TRAKO tendrás que volver a iniciar sesión: ';

function text(reason: unknown): string {
  return typeof reason === 'string' ? reason : String(reason);
}

async function outcome<T>(run: () => Promise<T>): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await run() };
  } catch (reason) {
    return { ok: false, error: text(reason) };
  }
}

export class AccountController extends Store<AccountControllerState> {
  private readonly backend: Backend;
  private readonly demo: AccountDemo;
  private lastRefresh = -Infinity;
  private demoTimer: ReturnType<typeof setTimeout> | null = null;
  /** The consents as the native side last took them. */
  private accepted: Settings = { ...DEFAULT_SETTINGS };
  private settingsQueue: Promise<void> = Promise.resolve();
  private settingsRound = 0;
  private settingsFailure: string | null = null;

  constructor(backend: Backend, options: AccountOptions = {}) {
    const demo = options.demo ?? ACCOUNT_DEMO;
    super({
      desktop: backend.desktop,
      state: backend.desktop ? { ...SIGNED_OUT } : demo.state,
      loaded: !backend.desktop,
      login: IDLE,
      settings: { ...DEFAULT_SETTINGS },
      version: '',
      notice: null,
    });
    this.backend = backend;
    this.demo = demo;
    this.onDispose(() => this.clearDemoTimer());
    if (!backend.desktop) return;
    void this.hold(backend.listen('account-login', (event) => this.onLoginEvent(event)));
    const view = options.view ?? documentView();
    this.onDispose(view.onChange((change) => change === 'focus' && this.onFocus()));
    void this.load();
  }

  private patch(patch: Partial<AccountControllerState>): void {
    this.publish({ ...this.getState(), ...patch });
  }

  private async load(): Promise<void> {
    const [account, settings, version] = await Promise.allSettled([
      this.backend.invoke('account_state'),
      this.backend.invoke('settings_get'),
      this.backend.appVersion(),
    ]);
    if (this.disposed) return;
    if (account.status === 'fulfilled' && settings.status === 'fulfilled') {
      this.accepted = normalizeSettings(settings.value);
      this.patch({
        state: normalizeAccount(account.value),
        settings: normalizeSettings(settings.value),
        version: version.status === 'fulfilled' && typeof version.value === 'string' ? version.value : '',
        loaded: true,
      });
    } else {
      this.patch({ loaded: true });
    }
  }

  private onFocus(): void {
    if (!this.getState().state.signedIn) return;
    if (monotonicNow() - this.lastRefresh < FOCUS_REFRESH_MS) return;
    void this.refresh();
  }

  private onLoginEvent(event: AccountLoginEvent): void {
    if (this.disposed || typeof event !== 'object' || event === null) return;
    const login = this.getState().login;
    switch (event.status) {
      case 'signed-in': {
        const saveError = typeof event.saveError === 'string' && event.saveError !== '' ? event.saveError : null;
        const notice = saveError === null ? null : `${SIGN_IN_NOT_SAVED}${saveError}`;
        if (event.state !== undefined && event.state !== null) {
          this.patch({ state: normalizeAccount(event.state), login: IDLE, notice });
        } else {
          this.patch({ login: IDLE, notice });
          void this.takeRefresh();
        }
        break;
      }
      case 'error': {
        const provider = login.status === 'idle' ? 'google' : login.provider;
        this.patch({ login: { status: 'error', provider, error: typeof event.error === 'string' ? event.error : '' } });
        break;
      }
      case 'cancelled':
        this.patch({ login: IDLE });
        break;
      case 'waiting': {
        // The screen already waits; the native side tells whether the
        // browser can come back to the app at all.
        if (login.status !== 'waiting') break;
        const problem = typeof event.linkProblem === 'string' && event.linkProblem !== '' ? event.linkProblem : null;
        this.patch({
          login: { status: 'waiting', provider: login.provider, ...(problem === null ? {} : { linkProblem: problem }) },
        });
        break;
      }
      default:
        break;
    }
  }

  private async takeRefresh(): Promise<void> {
    try {
      const reply = await this.backend.invoke('account_refresh');
      if (!this.disposed) this.patch({ state: normalizeAccount(reply) });
    } catch {
      // The state stays as it is.
    }
  }

  readonly startLogin = async (provider: Provider): Promise<void> => {
    // A sign-in started again keeps what the last one found of the way
    // back until its own "waiting" says.
    const login = this.getState().login;
    const known = login.status === 'waiting' && login.linkProblem !== undefined ? { linkProblem: login.linkProblem } : {};
    this.patch({ login: { status: 'waiting', provider, ...known } });
    if (!this.backend.desktop) {
      this.clearDemoTimer();
      if (!this.demo.pinWaiting) {
        this.demoTimer = setTimeout(() => this.patch({ state: this.demo.signedInState, login: IDLE }), DEMO_SIGN_IN_MS);
      }
      return;
    }
    try {
      await this.backend.invoke('account_login', { provider });
    } catch (reason) {
      if (!this.disposed) this.patch({ login: { status: 'error', provider, error: text(reason) } });
    }
  };

  readonly cancelLogin = async (): Promise<void> => {
    this.patch({ login: IDLE });
    if (!this.backend.desktop) {
      this.clearDemoTimer();
      return;
    }
    await this.backend.invoke('account_cancel_login').catch(() => undefined);
  };

  readonly logout = async (): Promise<void> => {
    if (!this.backend.desktop) {
      this.patch({ state: { ...SIGNED_OUT } });
      return;
    }
    this.patch({ notice: null });
    try {
      const state = normalizeAccount(await this.backend.invoke('account_logout'));
      if (!this.disposed) this.patch({ state });
    } catch (reason) {
      // The native side signs out only once its file says so: a failure
      // leaves the account signed in there, and so here, with the reason
      // (a full disk: free space and try again). Showing the sign-in screen
      // would tell a user on a shared computer that they signed out when
      // the next start signs them in again.
      if (!this.disposed) this.patch({ notice: `${SIGN_OUT_FAILED}${text(reason)}` });
    }
  };

  readonly dismissNotice = (): void => {
    this.patch({ notice: null });
  };

  readonly refresh = async (): Promise<void> => {
    if (!this.backend.desktop) return;
    this.lastRefresh = monotonicNow();
    await this.takeRefresh();
  };

  /** The reference of the filed report, or none. */
  readonly reportProblem = (message: string, attach: boolean): Promise<Outcome<string | null>> => {
    if (!this.backend.desktop) return Promise.resolve({ ok: true, value: DEMO_REPORT_REFERENCE });
    return outcome(async () => reportReference(await this.backend.invoke('report_problem', reportArgs(message, attach))));
  };

  readonly reportPreview = (attach: boolean): Promise<Outcome<string>> => {
    if (!this.backend.desktop) {
      return Promise.resolve({ ok: true, value: reportPreviewText({ recent_errors: DEMO_RECENT_ERRORS, system_report: null }) });
    }
    return outcome(async () =>
      reportPreviewText(await this.backend.invoke('report_preview', { attachLog: attach, attachSystem: attach })),
    );
  };

  /**
   * None on success; the failure text after putting back the record the native
   * side last accepted. Saves go out one after another, each with the whole
   * record as it stood after its toggle; once one fails, the toggles queued
   * behind it are dropped with the same text, since they built on a record
   * that was not applied.
   */
  readonly changeSetting = async <K extends keyof Settings>(key: K, value: Settings[K]): Promise<string | null> => {
    const next = withSetting(this.getState().settings, key, value);
    this.patch({ settings: next });
    if (!this.backend.desktop) return null;
    const round = this.settingsRound;
    const saved = this.settingsQueue.then(async (): Promise<string | null> => {
      if (round !== this.settingsRound) return this.settingsFailure;
      try {
        await this.backend.invoke('settings_set', { settings: next });
        this.accepted = next;
        return null;
      } catch (reason) {
        this.settingsRound += 1;
        this.settingsFailure = text(reason);
        if (!this.disposed) this.patch({ settings: this.accepted });
        return this.settingsFailure;
      }
    });
    this.settingsQueue = saved.then(() => undefined);
    return saved;
  };

  readonly exportDiagnostic = (): Promise<Outcome<string>> => {
    if (!this.backend.desktop) return Promise.resolve({ ok: true, value: DEMO_DIAGNOSTIC_PATH });
    return outcome(() => this.backend.invoke('export_diagnostic'));
  };

  readonly revealFile = async (path: string): Promise<Outcome<null>> => {
    if (!this.backend.desktop) return { ok: true, value: null };
    return outcome(() => this.backend.invoke('open_in_explorer', { path }));
  };

  readonly connectAi = (target: AssistantTarget): Promise<Outcome<McpConnectReply>> => {
    if (!this.backend.desktop) {
      return Promise.resolve({ ok: true, value: { path: 'demo', backup: null, already: false, installed: true } });
    }
    return outcome(() => this.backend.invoke('mcp_connect', { target }));
  };

  readonly aiConnectedStatus = (): Promise<Outcome<McpConnectedStatus>> => {
    if (!this.backend.desktop) return Promise.resolve({ ok: true, value: demoConnectedStatus() });
    return outcome(() => this.backend.invoke('mcp_connected_status'));
  };

  readonly otherAppSetup = (): Promise<Outcome<McpOtherAppSetup>> => {
    if (!this.backend.desktop) return Promise.resolve({ ok: true, value: demoOtherAppSetup() });
    return outcome(() => this.backend.invoke('mcp_other_app_setup'));
  };

  private clearDemoTimer(): void {
    if (this.demoTimer !== null) clearTimeout(this.demoTimer);
    this.demoTimer = null;
  }
}
