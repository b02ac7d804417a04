// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../bridge/fakeShell';
import { shellBackend } from '../bridge/port';
import { initialsOf } from '../account/initials';
import { AccountController } from './AccountController';
import { FakeView } from './view';

let shell: FakeShell;
let view: FakeView;

const SIGNED_IN = { signedIn: true, email: 'mario@example.com', djName: 'dj_mario-vega' };

function make(): AccountController {
  return new AccountController(shellBackend(shell), { view });
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell();
  view = new FakeView();
  shell.reply('account_state', SIGNED_IN).reply('settings_get', { errorReports: false, helpImprove: true });
  shell.reply('account_refresh', SIGNED_IN);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('takes the account, the consents and the version together', async () => {
    const account = make();
    expect(account.getState().loaded).toBe(false);
    await vi.runAllTimersAsync();
    expect(account.getState()).toMatchObject({
      loaded: true,
      state: SIGNED_IN,
      settings: { errorReports: false, helpImprove: true },
      version: '0.2.2',
    });
  });

  it.each([
    ['account_state', 'red caída'],
    ['settings_get', 'archivo roto'],
  ])('keeps every default when %s fails', async (command, error) => {
    shell.fail(command, error);
    const account = make();
    await vi.runAllTimersAsync();
    expect(account.getState()).toMatchObject({
      loaded: true,
      state: { signedIn: false },
      settings: { errorReports: true, helpImprove: false },
      version: '',
    });
  });

  it('counts a failed version call as empty and drops replies after disposal', async () => {
    shell.version = new Error('sin versión');
    const account = make();
    await vi.runAllTimersAsync();
    expect(account.getState()).toMatchObject({ loaded: true, version: '', state: SIGNED_IN });
    const gone = make();
    gone.dispose();
    await vi.runAllTimersAsync();
    expect(gone.getState().loaded).toBe(false);
    expect(shell.listenerCount('account-login')).toBe(1);
  });
});

describe('browser sign-in', () => {
  it('waits at once, then follows the account-login events', async () => {
    shell.reply('account_state', { signedIn: false });
    const account = make();
    await vi.runAllTimersAsync();
    const started = account.startLogin('microsoft');
    expect(account.getState().login).toEqual({ status: 'waiting', provider: 'microsoft' });
    await started;
    expect(shell.callsOf('account_login')).toEqual([{ provider: 'microsoft' }]);
    shell.emit('account-login', { status: 'waiting' });
    expect(account.getState().login.status).toBe('waiting');
    shell.emit('account-login', { status: 'error', error: 'oauth_no_pending_login' });
    expect(account.getState().login).toEqual({ status: 'error', provider: 'microsoft', error: 'oauth_no_pending_login' });
    await account.startLogin('google');
    shell.emit('account-login', { status: 'signed-in', state: SIGNED_IN });
    expect(account.getState()).toMatchObject({ login: { status: 'idle' }, state: SIGNED_IN });
    expect(shell.count('account_refresh')).toBe(0);
  });

  it('keeps why the browser cannot come back, also while the browser opens again', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    await account.startLogin('google');
    shell.emit('account-login', { status: 'waiting', linkProblem: 'link_not_indexed' });
    expect(account.getState().login).toEqual({ status: 'waiting', provider: 'google', linkProblem: 'link_not_indexed' });
    const again = account.startLogin('google');
    expect(account.getState().login).toEqual({ status: 'waiting', provider: 'google', linkProblem: 'link_not_indexed' });
    await again;
    shell.emit('account-login', { status: 'waiting' });
    expect(account.getState().login).toEqual({ status: 'waiting', provider: 'google' });
    // Once the sign-in has ended, a late "waiting" changes nothing.
    shell.emit('account-login', { status: 'cancelled' });
    shell.emit('account-login', { status: 'waiting', linkProblem: 'no_link_handler' });
    expect(account.getState().login).toEqual({ status: 'idle' });
  });

  it('shows an error event that comes while idle as a Google error, and a failed start as an error', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    shell.emit('account-login', { status: 'error', error: 'network_error' });
    expect(account.getState().login).toEqual({ status: 'error', provider: 'google', error: 'network_error' });
    shell.fail('account_login', 'unknown provider');
    await account.startLogin('microsoft');
    expect(account.getState().login).toEqual({ status: 'error', provider: 'microsoft', error: 'unknown provider' });
    shell.emit('account-login', { status: 'cancelled' });
    expect(account.getState().login).toEqual({ status: 'idle' });
  });

  it('asks for the account exactly once after a signed-in event without state', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    shell.reply('account_refresh', { signedIn: true, email: 'nuevo@example.com' });
    shell.emit('account-login', { status: 'signed-in' });
    await vi.runAllTimersAsync();
    expect(shell.count('account_refresh')).toBe(1);
    expect(account.getState().state).toEqual({ signedIn: true, email: 'nuevo@example.com' });
  });

  it('cancels at once and ignores a failing cancel', async () => {
    shell.fail('account_cancel_login', 'nada pendiente');
    const account = make();
    await vi.runAllTimersAsync();
    void account.startLogin('google');
    const cancelled = account.cancelLogin();
    expect(account.getState().login.status).toBe('idle');
    await cancelled;
    expect(shell.count('account_cancel_login')).toBe(1);
  });

  it('removes its listener when it goes away', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    account.dispose();
    expect(shell.listenerCount('account-login')).toBe(0);
  });
});

describe('refresh on focus', () => {
  it('refreshes on the first focus, not again within 20 s, and again after', async () => {
    make();
    await vi.runAllTimersAsync();
    view.fire('focus');
    expect(shell.count('account_refresh')).toBe(1);
    vi.advanceTimersByTime(5_000);
    view.fire('focus');
    vi.advanceTimersByTime(5_000);
    view.fire('focus');
    expect(shell.count('account_refresh')).toBe(1);
    vi.advanceTimersByTime(10_000); // 20 s after the first refresh started
    view.fire('focus');
    expect(shell.count('account_refresh')).toBe(2);
    view.fire('visibility');
    expect(shell.count('account_refresh')).toBe(2);
  });

  it('starts no refresh while signed out', async () => {
    shell.reply('account_state', { signedIn: false });
    make();
    await vi.runAllTimersAsync();
    view.fire('focus');
    expect(shell.count('account_refresh')).toBe(0);
  });

  it('signs out when the service rejected the session and keeps the state when a refresh fails', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    shell.fail('account_refresh', 'network_error');
    await account.refresh();
    expect(account.getState().state).toEqual(SIGNED_IN);
    shell.reply('account_refresh', { signedIn: false });
    await account.refresh();
    expect(account.getState().state.signedIn).toBe(false);
  });
});

describe('operations', () => {
  it('stays signed in with the reason when the sign-out cannot be saved, and signs out when it can', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    const full = 'No queda espacio en el disco de la carpeta «/home/dj/.local/share». Libera espacio e inténtalo de nuevo.';
    shell.fail('account_logout', full);
    await account.logout();
    expect(account.getState().state).toEqual(SIGNED_IN);
    expect(account.getState().notice).toBe(`No se pudo cerrar la sesión: ${full}`);
    shell.reply('account_logout', { signedIn: false });
    await account.logout();
    expect(account.getState().state).toEqual({ signedIn: false });
    expect(account.getState().notice).toBeNull();
  });

  it('tells that a sign-in the native side could not save holds for this run only', async () => {
    shell.reply('account_state', { signedIn: false });
    const account = make();
    await vi.runAllTimersAsync();
    shell.emit('account-login', { status: 'signed-in', state: SIGNED_IN, saveError: 'sin espacio' });
    expect(account.getState().state).toEqual(SIGNED_IN);
    expect(account.getState().notice).toBe('Has entrado, pero al cerrar TRAKO tendrás que volver a iniciar sesión: sin espacio');
    account.dismissNotice();
    expect(account.getState().notice).toBeNull();
  });

  it('changes a consent at once and puts it back when saving fails', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    const saving = account.changeSetting('helpImprove', false);
    expect(account.getState().settings.helpImprove).toBe(false);
    expect(await saving).toBeNull();
    expect(shell.callsOf('settings_set')).toEqual([{ settings: { errorReports: false, helpImprove: false } }]);
    shell.fail('settings_set', 'disco lleno');
    expect(await account.changeSetting('errorReports', true)).toBe('disco lleno');
    expect(account.getState().settings).toEqual({ errorReports: false, helpImprove: false });
  });

  it('sends toggles one after another, each with the whole record after it', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    const first = shell.defer('settings_set');
    const one = account.changeSetting('helpImprove', false);
    const two = account.changeSetting('helpImprove', true);
    await vi.runAllTimersAsync();
    expect(shell.count('settings_set')).toBe(1);
    first.resolve();
    expect(await Promise.all([one, two])).toEqual([null, null]);
    expect(shell.callsOf('settings_set')).toEqual([
      { settings: { errorReports: false, helpImprove: false } },
      { settings: { errorReports: false, helpImprove: true } },
    ]);
    expect(account.getState().settings).toEqual({ errorReports: false, helpImprove: true });
  });

  it('rolls back to the record the native side last accepted and drops the toggles queued behind a failure', async () => {
    const account = make();
    await vi.runAllTimersAsync();
    expect(await account.changeSetting('errorReports', true)).toBeNull();
    const failing = shell.defer('settings_set');
    const one = account.changeSetting('helpImprove', false);
    const two = account.changeSetting('errorReports', false);
    expect(account.getState().settings).toEqual({ errorReports: false, helpImprove: false });
    failing.reject('disco lleno');
    expect(await Promise.all([one, two])).toEqual(['disco lleno', 'disco lleno']);
    expect(shell.count('settings_set')).toBe(2);
    expect(account.getState().settings).toEqual({ errorReports: true, helpImprove: true });
    expect(await account.changeSetting('helpImprove', false)).toBeNull();
    expect(account.getState().settings).toEqual({ errorReports: true, helpImprove: false });
  });

  it('sends one flag for both attachments and hands back the reference or the failure', async () => {
    shell.reply('report_problem', { reference: 'TR-123' });
    shell.reply('report_preview', { recent_errors: '', system_report: null });
    const account = make();
    await vi.runAllTimersAsync();
    expect(await account.reportProblem('Se colgó', false)).toEqual({ ok: true, value: 'TR-123' });
    expect(shell.callsOf('report_problem')).toEqual([{ message: 'Se colgó', attachLog: false, attachSystem: false }]);
    const preview = await account.reportPreview(false);
    expect(preview.ok && preview.value).toContain('(ninguno)');
    shell.fail('report_problem', 'rate_limited');
    expect(await account.reportProblem('x', true)).toEqual({ ok: false, error: 'rate_limited' });
    shell.fail('export_diagnostic', 'diagnostic write: sin permiso');
    expect(await account.exportDiagnostic()).toEqual({ ok: false, error: 'diagnostic write: sin permiso' });
  });
});

describe('browser preview', () => {
  it('starts loaded from the demo data and signs in after 1.4 s without any call', async () => {
    const preview = new AccountController(shellBackend(undefined), {
      demo: { state: { signedIn: false }, signedInState: SIGNED_IN, pinWaiting: false },
    });
    expect(preview.getState()).toMatchObject({ loaded: true, desktop: false, state: { signedIn: false } });
    void preview.startLogin('google');
    vi.advanceTimersByTime(1_399);
    expect(preview.getState().login.status).toBe('waiting');
    vi.advanceTimersByTime(1);
    expect(preview.getState()).toMatchObject({ login: { status: 'idle' }, state: SIGNED_IN });
    expect(await preview.reportProblem('hola', true)).toEqual({ ok: true, value: 'TR-DEMO' });
    await preview.logout();
    expect(preview.getState().state.signedIn).toBe(false);
  });
});

describe('initialsOf', () => {
  it.each([
    [{ djName: 'dj_mario-vega' }, 'DM'],
    [{ djName: '  ', email: ' ana.lopez@example.com' }, 'AL'],
    [{ djName: 'Ñandú' }, 'Ñ'],
    [{ djName: 'a b c' }, 'AB'],
    [{}, '?'],
    [{ djName: '...' }, '?'],
  ])('of %j are %j', (account, initials) => {
    expect(initialsOf(account)).toBe(initials);
  });
});
