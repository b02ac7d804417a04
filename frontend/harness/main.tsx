// SPDX-License-Identifier: MIT
// A page that mounts one screen at a time over a fake shell, for the browser
// tests. It is built apart (in development mode, so React's strict mode runs
// every effect twice as it does while developing) and never shipped.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import '../src/styles/app.css';
import { FakeShell } from '../src/bridge/fakeShell';
import { shellBackend } from '../src/bridge/port';
import { SHELL_GLOBAL } from '../src/bridge/shell';
import { AccountControl } from '../src/account/AccountControl';
import { SignInScreen } from '../src/account/SignInScreen';
import { AccountController } from '../src/controllers/AccountController';
import { EngineSetupController } from '../src/controllers/EngineSetupController';
import { SeparationController } from '../src/controllers/SeparationController';
import { useStore } from '../src/controllers/store';
import { Wordmark } from '../src/common/widgets';
import { assistantPill, type Screen } from '../src/queue/assistant';
import { AssistantPill } from '../src/separate/AssistantPill';
import { ProcessingScreen } from '../src/separate/ProcessingScreen';
import { SeparateScreen } from '../src/separate/SeparateScreen';
import { pillAction, usePillExpiry } from '../src/separate/pill';
import { ENGINE_REPORT_TEXT, ProblemReportDialog } from '../src/settings/ProblemReportDialog';
import { EngineSetupScreen } from '../src/setup/EngineSetupScreen';
import { HistoryScreen } from '../src/history/HistoryScreen';
import { Studio } from '../src/studio/Studio';
import { AppRoot, holdersFor } from '../src/root/AppRoot';

export interface MountOptions {
  /** For the separation screens: what shows while no run is in the foreground. */
  screen?: 'home' | 'studio';
  /** For the report dialog: its first text. */
  message?: string;
}

interface HarnessWindow {
  __fake: FakeShell;
  __mount: (name: string, options?: MountOptions) => void;
  __controllers: Record<string, unknown>;
}

const fake = new FakeShell();
// A shell put on the page before its scripts (the real-backend tests) is kept.
if (!(SHELL_GLOBAL in globalThis)) Object.assign(globalThis, { [SHELL_GLOBAL]: fake });
const host = globalThis as unknown as HarnessWindow;
host.__fake = fake;
host.__controllers = {};

function AccountStage({ account }: { account: AccountController }) {
  const { loaded, state } = useStore(account);
  if (!loaded) {
    return (
      <p className="auth-loading" role="status">
        Comprobando tu cuenta…
      </p>
    );
  }
  if (!state.signedIn) return <SignInScreen account={account} />;
  return (
    <div className="app-shell">
      <div className="app-content">
        <header className="topbar">
          <div className="topbar-start">
            <Wordmark />
          </div>
          <div className="topbar-end">
            <AccountControl account={account} />
          </div>
        </header>
        <main id="workspace" className="workspace" tabIndex={-1}>
          <p>Tu música, en pistas.</p>
        </main>
      </div>
    </div>
  );
}

function SetupStage({ setup, account }: { setup: EngineSetupController; account: AccountController }) {
  const { needsInstall } = useStore(setup);
  const [report, setReport] = useState(false);
  return (
    <>
      {needsInstall ? <EngineSetupScreen controller={setup} onReport={() => setReport(true)} /> : <p role="status">Motor listo.</p>}
      {report && <ProblemReportDialog account={account} initialMessage={ENGINE_REPORT_TEXT} onClose={() => setReport(false)} />}
    </>
  );
}

function ReportStage({ account, message }: { account: AccountController; message: string }) {
  const [open, setOpen] = useState(true);
  return open ? (
    <ProblemReportDialog account={account} initialMessage={message} onClose={() => setOpen(false)} />
  ) : (
    <p role="status">Diálogo cerrado.</p>
  );
}

// The main error and notice lines over a stage's screen.
function MainNotices({ error, notice }: { error: string | null; notice?: string | null }) {
  return (
    <>
      {error && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p className="notice" role="status">
          {notice}
        </p>
      )}
    </>
  );
}

function SeparationStage({ controller, start }: { controller: SeparationController; start: 'home' | 'studio' }) {
  const s = useStore(controller);
  const [view, setView] = useState<'home' | 'studio'>(start);
  const [focus, setFocus] = useState<string | null>(null);
  const processing = s.foregroundRunning || (s.queueOn && s.watching);
  const screen: Screen = processing ? 'processing' : view;
  const pill = assistantPill(s.aiJobs, screen, Date.now());
  const opened = () => setView('studio');

  // As the root does: the pill of a job seen five minutes ago runs out.
  usePillExpiry(s.aiJobs);

  const onPill = async () => {
    if (!pill) return;
    const action = pillAction(pill);
    if (action.kind === 'open') {
      controller.dismissAiPill(action.jobId);
      if (await controller.openAiJob(action.jobId)) opened();
      return;
    }
    if (action.dismiss) controller.dismissAiPill(action.jobId);
    controller.watchProgress(false);
    setView('home');
    setFocus(action.jobId);
  };

  return (
    <div className={s.isDragging ? 'app-shell dragging' : 'app-shell'}>
      <div className="app-content">
        <header className="topbar">
          <div className="topbar-start">
            <Wordmark />
            {pill && <AssistantPill pill={pill} onClick={() => void onPill()} />}
          </div>
        </header>
        <main id="workspace" className="workspace" tabIndex={-1}>
          <MainNotices error={s.error} notice={s.notice} />
          {screen === 'processing' ? (
            <ProcessingScreen controller={controller} onOpened={opened} />
          ) : screen === 'studio' ? (
            <section aria-label="Estudio">
              <h1>Estudio</h1>
              <button type="button" className="button" onClick={() => setView('home')}>
                Separar
              </button>
            </section>
          ) : (
            <SeparateScreen controller={controller} onOpened={opened} focusJobId={focus} onFocusHandled={() => setFocus(null)} />
          )}
        </main>
      </div>
    </div>
  );
}

// The Studio and the History as the root mounts them, with the main notices.
function LibraryStage({ controller, start }: { controller: SeparationController; start: 'studio' | 'history' }) {
  const s = useStore(controller);
  const [view, setView] = useState(start);
  return (
    <div className="app-shell">
      <div className="app-content">
        <main id="workspace" className="workspace" tabIndex={-1}>
          <MainNotices error={s.error} notice={s.notice} />
          <nav aria-label="Navegación">
            <button type="button" className="button" onClick={() => setView('history')}>
              Historial
            </button>
          </nav>
          {view === 'history' || !s.hasStems ? (
            <HistoryScreen controller={controller} onOpened={() => setView('studio')} />
          ) : (
            <Studio controller={controller} />
          )}
        </main>
      </div>
    </div>
  );
}

// Separate, processing, Studio and History switched as the root switches them.
function AppStage({ controller }: { controller: SeparationController }) {
  const s = useStore(controller);
  const [history, setHistory] = useState(false);
  const [home, setHome] = useState(false);
  useEffect(() => {
    if (s.hasStems) setHome(false);
  }, [s.hasStems]);
  const showStudio = () => {
    setHistory(false);
    setHome(false);
  };
  const screen = s.foregroundRunning
    ? 'processing'
    : history
      ? 'history'
      : s.hasStems && !home
        ? 'studio'
        : 'home';
  return (
    <div className="app-shell">
      <div className="app-content">
        <nav aria-label="Navegación">
          <button type="button" className="button" disabled={s.foregroundRunning} onClick={() => (setHistory(false), setHome(true))}>
            Separar
          </button>
          <button type="button" className="button" disabled={s.foregroundRunning} onClick={() => setHistory(true)}>
            Historial
          </button>
        </nav>
        <main id="workspace" className="workspace" tabIndex={-1}>
          <MainNotices error={s.error} />
          {screen === 'processing' ? (
            <ProcessingScreen controller={controller} onOpened={showStudio} />
          ) : screen === 'history' ? (
            <HistoryScreen controller={controller} onOpened={showStudio} />
          ) : screen === 'studio' ? (
            <Studio controller={controller} />
          ) : (
            <SeparateScreen controller={controller} onOpened={showStudio} focusJobId={null} onFocusHandled={() => undefined} />
          )}
        </main>
      </div>
    </div>
  );
}

let root: Root | null = null;

host.__mount = (name, options = {}) => {
  const backend = shellBackend();
  const element = document.getElementById('root');
  if (!element) return;
  root?.unmount();
  root = createRoot(element);
  let content;
  if (name === 'root') {
    Object.assign(host.__controllers, holdersFor(backend));
    content = <AppRoot backend={backend} />;
  } else if (name === 'account') {
    const account = new AccountController(backend);
    host.__controllers.account = account;
    content = <AccountStage account={account} />;
  } else if (name === 'setup') {
    const account = new AccountController(backend);
    const setup = new EngineSetupController(backend, { enabled: true });
    host.__controllers.setup = setup;
    content = <SetupStage setup={setup} account={account} />;
  } else if (name === 'report') {
    const account = new AccountController(backend);
    content = <ReportStage account={account} message={options.message ?? ''} />;
  } else if (name === 'app') {
    const controller = new SeparationController(backend);
    host.__controllers.separation = controller;
    content = <AppStage controller={controller} />;
  } else if (name === 'studio' || name === 'history') {
    const controller = new SeparationController(backend);
    host.__controllers.separation = controller;
    content = <LibraryStage controller={controller} start={name} />;
  } else {
    const controller = new SeparationController(backend);
    host.__controllers.separation = controller;
    content = <SeparationStage controller={controller} start={options.screen ?? 'home'} />;
  }
  root.render(<StrictMode>{content}</StrictMode>);
};

document.body.dataset.harness = 'ready';
