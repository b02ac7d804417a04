// SPDX-License-Identifier: MIT
// The top of the web interface: the state holders, the four stages (account
// check, sign-in, engine setup, the application), the rail, the top bar, the
// workspace with its screens, the toast and the dialogs, and the update gate
// over all of it.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { shellBackend, type Backend } from '../bridge/port';
import { AccountControl } from '../account/AccountControl';
import { SignInScreen } from '../account/SignInScreen';
import { monotonicNow } from '../common/time';
import { AccountController } from '../controllers/AccountController';
import { EngineSetupController } from '../controllers/EngineSetupController';
import { SeparationController } from '../controllers/SeparationController';
import { UpdateController } from '../controllers/UpdateController';
import { useStore } from '../controllers/store';
import { newerVersionText } from '../controllers/update';
import { appLogoUrl } from '../common/assets';
import { failureReportText } from '../common/messages';
import { Wordmark } from '../common/widgets';
import { shownSongName } from '../domain/media';
import { engineReady, engineStatusLine } from '../domain/tools';
import { assistantPill } from '../queue/assistant';
import { queuePillName, queuePillText, queuePosition } from '../queue/queue';
import { AssistantPill } from '../separate/AssistantPill';
import { ProcessingScreen } from '../separate/ProcessingScreen';
import { SeparateScreen } from '../separate/SeparateScreen';
import { StatusRegion } from '../separate/StatusRegion';
import { pillAction, usePillExpiry } from '../separate/pill';
import { ENGINE_REPORT_TEXT, ProblemReportDialog } from '../settings/ProblemReportDialog';
import { SettingsDialog } from '../settings/SettingsDialog';
import { SystemDialog } from '../settings/SystemDialog';
import { EngineSetupScreen } from '../setup/EngineSetupScreen';
import { watchAnnounced } from '../ui/announcer';
import { keepFocus, screenEntry } from '../ui/focusKeeper';
import { readableBlock } from '../ui/readable';
import { Icon } from '../ui/icons';
import { NOTICE_MARKS, Narrator, stageOf } from './narrator';
import { Navigation, READY_TOAST_MS, railButtons, screenFor, type RailId } from './navigation';
import { HistoryScreen, Studio } from './screens';
import { UpdateGate } from './UpdateGate';

export interface Holders {
  backend: Backend;
  updates: UpdateController;
  account: AccountController;
  setup: EngineSetupController;
  separation: SeparationController;
  navigation: Navigation;
  narrator: Narrator;
}

const created = new WeakMap<Backend, Holders>();

/**
 * The state holders of one page, made once per backend: the development
 * double render must not start a second set of native calls.
 */
export function holdersFor(backend: Backend): Holders {
  const known = created.get(backend);
  if (known) return known;
  const updates = new UpdateController(backend);
  const account = new AccountController(backend);
  const setup = new EngineSetupController(backend, { enabled: false });
  const separation = new SeparationController(backend, { onAccountError: () => void account.refresh() });
  const navigation = new Navigation(separation);
  const narrator = new Narrator({ account, setup, separation, navigation });
  const holders = { backend, updates, account, setup, separation, navigation, narrator };
  created.set(backend, holders);
  // The shell asks for it when the window is closed with no tray to keep the app.
  if (backend.desktop) {
    Object.defineProperty(globalThis, '__TRAKO_KOVI_QUEUE_WAITING__', { value: separation.waitingSongs, configurable: true });
  }
  return holders;
}

let pageBackend: Backend | null = null;

function defaultBackend(): Backend {
  pageBackend ??= shellBackend();
  return pageBackend;
}

export function AppRoot({ backend }: { backend?: Backend }) {
  const holders = holdersFor(backend ?? defaultBackend());
  const { updates } = holders;
  const u = useStore(updates);

  // Once per page, 1,500 ms after the mount; a quick unmount cancels the wait.
  useEffect(() => updates.scheduleStartupCheck(), [updates]);
  // A control that goes away under the keyboard hands its focus on.
  useEffect(() => keepFocus(document), []);
  // Every alert, and every result marked to be said, is heard as it shows.
  useEffect(() => watchAnnounced(document), []);

  return (
    <>
      <Narrate holders={holders} />
      <GatedContent holders={holders} />
      {u.gate && (
        <UpdateGate gate={u.gate} onRetry={() => void updates.retry()} onDownloadPage={() => void updates.openDownloadPage()} />
      )}
    </>
  );
}

/**
 * Tells the narrator of each change while the page is drawn, before the
 * page changes (narrator.ts): drawn first, on every change of the state it
 * narrates.
 */
function Narrate({ holders }: { holders: Holders }) {
  useStore(holders.account);
  useStore(holders.setup);
  useStore(holders.separation);
  useStore(holders.navigation);
  holders.narrator.update();
  return null;
}

function GatedContent({ holders }: { holders: Holders }) {
  const { account, setup, separation } = holders;
  const a = useStore(account);
  const e = useStore(setup);
  const [report, setReport] = useState<string | null>(null);
  const enabled = a.loaded && a.state.signedIn;

  // A finished install: the new engine is detected without a restart.
  useChange(e.needsInstall, (before, now) => {
    if (before && !now) void separation.refreshTools();
  });

  useEffect(() => {
    setup.setEnabled(enabled);
  }, [setup, enabled]);

  // The narrator says a stage that follows another by itself.
  const stage = stageOf(a, e);

  if (stage === 'loading') {
    return (
      <p className="auth-loading" role="status">
        Comprobando tu cuenta…
      </p>
    );
  }
  if (stage === 'signin') return <SignInScreen account={account} />;
  if (stage === 'setup') {
    return (
      <>
        <EngineSetupScreen controller={setup} onReport={() => setReport(ENGINE_REPORT_TEXT)} />
        {report !== null && <ProblemReportDialog account={account} initialMessage={report} onClose={() => setReport(null)} />}
      </>
    );
  }
  return <AppLayout holders={holders} />;
}

/** Runs `effect` with the previous value each time `value` changes. */
function useChange<T>(value: T, effect: (previous: T, current: T) => void): void {
  const previous = useRef(value);
  const run = useRef(effect);
  run.current = effect;
  useEffect(() => {
    if (Object.is(previous.current, value)) return;
    const before = previous.current;
    previous.current = value;
    run.current(before, value);
  }, [value]);
}

function AppLayout({ holders }: { holders: Holders }) {
  const { account, updates, separation, navigation, narrator } = holders;
  const s = useStore(separation);
  const a = useStore(account);
  const newer = useStore(updates).newer;
  const flags = useStore(navigation);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  const [reportText, setReportText] = useState('');
  const [systemOpen, setSystemOpen] = useState(false);
  const [focusJob, setFocusJob] = useState<string | null>(null);
  // Where the Studio's trim bar takes a failed export's message, while it does.
  const [failurePlace, setFailurePlace] = useState<HTMLElement | null>(null);

  const screen = screenFor(s, flags);

  const { showStudio, showSeparate, showHistory, showProgress } = navigation;
  const focusCard = useCallback(
    (jobId: string) => {
      navigation.showSeparate();
      setFocusJob(jobId);
    },
    [navigation],
  );

  // A screen the user brings from the rail or the top bar takes the
  // keyboard focus at its way in (its heading, the Studio's lane list where
  // its keys work, or its first control), as one that replaces the focused
  // screen does; and the page's reading place (its caret) goes to its
  // heading: a screen reader reads on from there, and its browse keys
  // search the new screen (left in the screen that went, the place would
  // stand nowhere, and Orca's keys for headings and buttons found nothing).
  // Not the first screen, which comes with the window. The rail's button of
  // the screen that shows leads there too.
  const enterScreen = useCallback(() => {
    const shown = document.querySelector('#workspace > [role="document"]');
    const active = document.activeElement;
    if (!shown || document.querySelector('dialog[open]') || (active !== null && shown.contains(active))) return;
    // A focus that fell with the screen that went is the focus keeper's.
    if (!active?.closest('nav.rail, header.topbar')) return;
    const way = screenEntry(shown);
    if (!way) return;
    // The caret first, at the screen's heading: where the page is read by
    // its caret, a caret put outside the focused control takes the focus
    // from it. A way in that takes keys of its own (the Studio's lane list)
    // keeps the screen reader's place on it.
    const heading = shown.querySelector('h1, h2');
    if (heading && !way.matches('[role="list"], input, textarea')) document.getSelection()?.collapse(heading, 0);
    way.focus({ preventScroll: true });
    way.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, []);
  const shownScreen = useRef(screen);
  useEffect(() => {
    if (shownScreen.current === screen) return;
    shownScreen.current = screen;
    enterScreen();
  }, [screen, enterScreen]);

  // Keeping the account, engine and separation state in step.
  useChange(s.running, (before, now) => {
    if (before && !now) void account.refresh();
  });
  useChange(s.doneCount, (before, now) => {
    if (now > before) void account.refresh();
  });

  // The ready toast goes away by itself; a new notice starts the time again.
  const ready = s.readyNotice;
  useEffect(() => {
    if (!ready) return;
    const timer = setTimeout(() => separation.dismissReady(), READY_TOAST_MS);
    return () => clearTimeout(timer);
  }, [ready, separation]);

  // The assistant pill of a job seen a while ago runs out.
  usePillExpiry(s.aiJobs);

  // An assistant job to open, as the tray may ask (desktop only).
  useEffect(() => {
    if (!s.desktop) return;
    let release: (() => void) | null = null;
    let live = true;
    holders.backend
      .listen('tray-open-result', (jobId) => {
        if (typeof jobId !== 'string') return;
        void separation.openAiJob(jobId).then((opened) => (opened ? showStudio() : focusCard(jobId)));
      })
      .then(
        (unlisten) => {
          if (live) release = unlisten;
          else unlisten();
        },
        () => undefined,
      );
    return () => {
      live = false;
      release?.();
    };
  }, [s.desktop, separation, holders, showStudio, focusCard]);

  const pill = assistantPill(s.aiJobs, screen, monotonicNow());
  const onPill = async () => {
    if (!pill) return;
    const action = pillAction(pill);
    if (action.dismiss) separation.dismissAiPill(action.jobId);
    if (action.kind === 'open') {
      if (await separation.openAiJob(action.jobId)) showStudio();
      return;
    }
    focusCard(action.jobId);
  };

  const onRail = (id: RailId) => {
    const current = (id === 'separate' && screen === 'home') || (id === 'studio' && screen === 'studio') || (id === 'history' && screen === 'history');
    if (id === 'separate') showSeparate();
    else if (id === 'studio') showStudio();
    else if (id === 'history') showHistory();
    else setSettingsOpen(true);
    if (current) enterScreen();
  };

  const openReport = (text: string) => {
    setReportText(text);
    setReportOpen(true);
  };

  const engineLabel = engineStatusLine(s.tools, s.desktop, s.checking);
  const queueName = queuePillName(queuePosition(s.queue));
  const failure = s.failure;
  // Keyed by its text, as the notices below: another error is a new alert,
  // which a screen reader hears, where a text changed in place may go unheard.
  const failureNotice = s.error ? (
    <FailureNotice
      key={s.error}
      text={s.error}
      detail={s.errorDetail}
      code={failure?.code ?? null}
      onReport={failure && a.state.signedIn ? () => openReport(failureReportText(failure)) : null}
      onDismiss={separation.dismissError}
    />
  ) : null;
  // A failed export's alert stands in the Studio's trim bar while that bar
  // holds the export notices (a short window), so that it pushes neither the
  // range handles nor the lanes out of view; any other error stays here.
  const failureInBar = failurePlace !== null && s.exportFailed && screen === 'studio';

  return (
    <div className={s.isDragging ? 'app-shell dragging' : 'app-shell'}>
      <a className="skip-link" href="#workspace">
        Ir al contenido
      </a>
      <nav className="rail" aria-label="Navegación">
        <img className="brand-mark" src={appLogoUrl} width={40} height={40} alt="" draggable={false} />
        {railButtons(s, screen, settingsOpen).map((button) => (
          <RailEntry key={button.id} button={button} onClick={() => onRail(button.id)} />
        ))}
      </nav>
      <div className="app-content">
        {/* Each stage of the followed job, its fallbacks, each queue song's
            end and how a job ended, said once, for assistive technology: the
            processing screen's heading and status line change under it
            without a word. Before the screen, which then ends the page: the
            page's caret (a screen reader's reading place) goes to the end of
            the screen with Control+End, not into this region, which shows
            nothing. */}
        <StatusRegion said={narrator.said} />
        <header className="topbar">
          <div className="topbar-start">
            <Wordmark />
            {pill && <AssistantPill pill={pill} onClick={() => void onPill()} />}
          </div>
          <div className="topbar-end">
            {/* Named by the song it is at, and made anew with that name (a
                screen reader keeps a control's first name): the percentage
                beside it changes all the time. */}
            {s.queueOn && (
              <button
                key={queueName}
                data-focus-id="queue-pill"
                type="button"
                className={screen === 'processing' ? 'queue-pill here' : 'queue-pill'}
                title="Ver el progreso de la separación"
                aria-label={queueName}
                onClick={showProgress}
              >
                <span className="queue-pill-dot" aria-hidden="true" />
                {queuePillText(queuePosition(s.queue), s.pct)}
              </button>
            )}
            {/* Made anew with its words, as they change once the check ends. */}
            <button
              key={engineLabel}
              data-focus-id="engine-pill"
              type="button"
              className={engineReady(s.tools) ? 'engine-pill ready' : 'engine-pill warn'}
              onClick={() => setSystemOpen(true)}
            >
              <span className="status-dot" aria-hidden="true" />
              {engineLabel}
            </button>
            <AccountControl account={account} />
          </div>
        </header>
        <main id="workspace" className="workspace" tabIndex={-1}>
          {a.notice && (
            <div key={a.notice} className="notice error" role="alert" data-focus-return="" data-announce={NOTICE_MARKS.account}>
              <Icon name="info" size={18} />
              <p>{a.notice}</p>
              <button type="button" className="icon-button" aria-label="Cerrar aviso de la cuenta" onClick={account.dismissNotice}>
                <Icon name="close" size={16} />
              </button>
            </div>
          )}
          {!failureInBar && failureNotice}
          {s.notice && (
            <div key={s.notice} className="notice" role="status" data-focus-return="" data-announce={NOTICE_MARKS.notice}>
              <p>{s.notice}</p>
              <button type="button" className="icon-button" aria-label="Cerrar nota" onClick={separation.dismissNotice}>
                <Icon name="close" size={16} />
              </button>
            </div>
          )}
          {newer && (
            <div key={newer.version} className="notice" role="status" data-focus-return="">
              <Icon name="info" size={17} />
              <p>{newerVersionText(newer)}</p>
              <button type="button" className="button ghost" onClick={() => void updates.openNewerDownload()}>
                <Icon name="external" size={16} />
                Página de descarga
              </button>
              <button type="button" className="icon-button" aria-label="Cerrar aviso de la versión nueva" onClick={updates.dismissNewer}>
                <Icon name="close" size={16} />
              </button>
            </div>
          )}
          {!s.desktop && (
            <p className="notice">
              <Icon name="info" size={17} />
              Vista en navegador. Usa la aplicación de escritorio para importar y separar tus archivos.
            </p>
          )}
          {screen === 'processing' ? (
            <ProcessingScreen controller={separation} onOpened={showStudio} />
          ) : screen === 'studio' ? (
            <Studio controller={separation} onFailurePlace={setFailurePlace} />
          ) : screen === 'history' ? (
            <HistoryScreen controller={separation} onOpened={showStudio} />
          ) : (
            <SeparateScreen
              controller={separation}
              onOpened={showStudio}
              focusJobId={focusJob}
              onFocusHandled={() => setFocusJob(null)}
            />
          )}
        </main>
        {failureInBar && failureNotice && createPortal(failureNotice, failurePlace)}
      </div>
      {ready && (
        <div className="toast" role="status" data-focus-return="">
          <Icon name="check" size={16} />
          <span id="toast-text" className="toast-text" title={ready.text}>
            {ready.text}
          </span>
          <button
            type="button"
            aria-label={`Abrir «${shownSongName(ready.path)}» en el estudio`}
            className="button"
            onClick={() => {
              separation.dismissReady();
              void separation.openFinished(ready.path).then((opened) => opened && showStudio());
            }}
          >
            Abrir en el estudio
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Cerrar aviso"
            aria-describedby="toast-text"
            onClick={separation.dismissReady}
          >
            <Icon name="close" size={16} />
          </button>
        </div>
      )}
      {systemOpen && <SystemDialog controller={separation} onClose={() => setSystemOpen(false)} />}
      {settingsOpen && (
        <SettingsDialog
          account={account}
          updates={updates}
          engineLabel={engineLabel}
          onOpenEngine={() => setSystemOpen(true)}
          onReport={() => openReport('')}
          onClose={() => setSettingsOpen(false)}
        />
      )}
      {reportOpen && (
        <ProblemReportDialog
          account={account}
          initialMessage={reportText}
          onClose={() => {
            setReportOpen(false);
            setReportText('');
          }}
        />
      )}
    </div>
  );
}

interface FailureNoticeProps {
  text: string;
  /** The worker's own words behind the text, kept in the alert's details. */
  detail: string | null;
  code: string | null;
  onReport: (() => void) | null;
  onDismiss: () => void;
}

/** The controller's error as an alert, with the failure's code and a way to report it. */
function FailureNotice({ text, detail, code, onReport, onDismiss }: FailureNoticeProps) {
  const body = useRef<HTMLParagraphElement>(null);
  // Where its place keeps it short (the trim bar), a long text scrolls, and then takes the keyboard.
  const scrolls = useScrolls(body, text);
  const textId = useId();
  return (
    <div className="notice error" role="alert" data-focus-return="" data-announce={NOTICE_MARKS.error}>
      <Icon name="info" size={18} />
      <p id={textId} ref={body} {...(scrolls ? readableBlock(null, text) : {})}>
        {text}
        {code && (
          <span data-unsaid="">
            {' · código '}
            <span className="mono">{code}</span>
          </span>
        )}
      </p>
      {detail && (
        <details className="notice-details">
          <summary>Detalles</summary>
          <pre className="mono" {...readableBlock('Detalles', detail)}>
            {detail}
          </pre>
        </details>
      )}
      {onReport && (
        <button type="button" className="button ghost" onClick={onReport}>
          Reportar este problema
        </button>
      )}
      <button type="button" className="icon-button" aria-label="Cerrar aviso" aria-describedby={textId} onClick={onDismiss}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}

/** Whether the element holds more than its box shows, measured again when its size or `content` changes. */
function useScrolls(ref: RefObject<HTMLElement | null>, content: unknown): boolean {
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const check = () => setScrolls(element.scrollHeight > element.clientHeight + 1);
    check();
    const observer = new ResizeObserver(check);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, content]);
  return scrolls;
}

function RailEntry({ button, onClick }: { button: ReturnType<typeof railButtons>[number]; onClick: () => void }) {
  return (
    <>
      {button.id === 'settings' && <div className="rail-spacer" />}
      {/* Made anew when its description changes: a screen reader keeps the
          first one it read. */}
      <button
        key={button.title}
        data-focus-id={`rail-${button.id}`}
        type="button"
        className={button.selected ? 'rail-button selected' : 'rail-button'}
        title={button.title}
        aria-current={button.selected && button.id !== 'settings' ? 'page' : undefined}
        disabled={button.disabled}
        onClick={onClick}
      >
        <Icon name={button.icon} size={20} />
        <span className="rail-label">{button.label}</span>
      </button>
    </>
  );
}
