// SPDX-License-Identifier: MIT
// The saved sessions: reopen one in the Studio, show its folder, or remove it
// from the list or from the disk.
import {
  memo,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type FocusEvent,
  type KeyboardEvent,
} from 'react';
import type { HistoryEntry } from '../bridge/ipc';
import { glueSeparators } from '../common/messages';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { CaretButton, DialogFrame, caretInto } from '../common/widgets';
import { historyDetail } from '../domain/analysis';
import { shownName } from '../domain/media';
import { trackCountCaps } from '../domain/profiles';
import { chipText } from '../queue/assistant';
import { RequesterChip } from '../separate/RequesterChip';
import { announce } from '../ui/announcer';
import { Icon } from '../ui/icons';
import { silentFoldersText } from './silent';
import { sizeText } from './size';

export interface HistoryScreenProps {
  controller: SeparationController;
  /** Called after a session was reopened, to show the Studio. */
  onOpened: () => void;
}

type DeleteMode = 'history' | 'folder';
type SizeState = { kind: 'loading' } | { kind: 'ready'; bytes: number } | { kind: 'failed' };

// Written in UTC: a formatter keeps the zone it was made in, and the machine
// may have moved to another since (a DJ who travels).
const DATE_FORMAT = new Intl.DateTimeFormat('es-ES', { dateStyle: 'medium', timeStyle: 'short', timeZone: 'UTC' });

/** The moment in the machine's zone as it is now: the zone's offset at that moment is asked at each call. */
export function dateText(createdAt: number | null | undefined): string {
  if (!createdAt) return 'Fecha desconocida';
  const offsetMinutes = new Date(createdAt).getTimezoneOffset();
  return DATE_FORMAT.format(new Date(createdAt - offsetMinutes * 60_000));
}

function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

/** Who saved the job when another user did; null for the user's own. */
export function ownerOf(entry: HistoryEntry): string | null {
  const owner = typeof entry.owner === 'string' ? entry.owner.trim() : '';
  return owner === '' ? null : owner;
}

interface DialogProps {
  controller: SeparationController;
  entry: HistoryEntry;
  onClose: () => void;
}

function DeleteDialog({ controller, entry, onClose }: DialogProps) {
  const headingId = useId();
  const copyId = useId();
  const [mode, setMode] = useState<DeleteMode>('history');
  const [size, setSize] = useState<SizeState>({ kind: 'loading' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const body = useRef<HTMLDivElement>(null);
  const name = shownName(entry.songName);
  const first = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let current = true;
    setSize({ kind: 'loading' });
    controller.jobSize(entry.dir).then(
      (bytes) => current && setSize(bytes === null ? { kind: 'failed' } : { kind: 'ready', bytes }),
      () => current && setSize({ kind: 'failed' }),
    );
    return () => {
      current = false;
    };
  }, [controller, entry.dir]);

  useEffect(() => {
    first.current?.focus();
    // Escape asks before closing: the answer is no while a removal runs.
    const dialog = body.current?.closest('dialog');
    const cancel = (event: Event) => {
      if (running.current) event.preventDefault();
    };
    dialog?.addEventListener('cancel', cancel);
    return () => dialog?.removeEventListener('cancel', cancel);
  }, []);

  const confirm = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    let message: string | null;
    try {
      message = await controller.removeJob(entry.dir, mode);
    } catch (reason) {
      message = errorText(reason);
    }
    running.current = false;
    setBusy(false);
    if (message === null) {
      // The row goes with the dialog: what became of it is said.
      announce(mode === 'folder' ? `«${name}» eliminada con su carpeta.` : `«${name}» quitada del historial.`);
      onClose();
    } else setError(message);
  };

  // While a removal runs the dialog cannot be dismissed: it is shown again at once.
  const closed = () => {
    if (running.current) {
      const dialog = body.current?.closest('dialog');
      if (dialog && !dialog.open) dialog.showModal();
      return;
    }
    onClose();
  };

  // Another user's job: its folder is theirs to remove, only the list entry is the user's.
  const owner = ownerOf(entry);
  const summary = [trackCountCaps(entry.stemCount).toLowerCase(), entry.format ? entry.format.toUpperCase() : '']
    .filter((part) => part !== '')
    .join(' ');

  return (
    <DialogFrame className="dialog-modal delete-dialog" labelledBy={headingId} describedBy={copyId} onClose={closed}>
      <div ref={body}>
        <h2 id={headingId} className="dialog-heading">
          Eliminar «{name}»
        </h2>
        <p id={copyId} className="dialog-copy">
          Elige qué quieres borrar.{' '}
          <strong>
            {summary}
            {size.kind === 'loading' && ' · calculando…'}
            {size.kind === 'ready' && ` · ${sizeText(size.bytes)}`}
          </strong>
        </p>
        <fieldset className="delete-options" disabled={busy}>
          <legend className="sr-only">Qué eliminar</legend>
          <label className="delete-option">
            <input
              ref={first}
              type="radio"
              name="delete-job-choice"
              checked={mode === 'history'}
              onChange={() => setMode('history')}
            />
            <span className="delete-option-text">
              <strong>Solo del historial</strong>{' '}
              <span className="field-note">
                Desaparece de esta lista. La carpeta y las pistas se quedan en tu disco y las puedes seguir usando.
              </span>
            </span>
          </label>
          <label className={owner ? 'delete-option unavailable' : 'delete-option danger'}>
            <input
              type="radio"
              name="delete-job-choice"
              checked={mode === 'folder'}
              disabled={owner !== null}
              onChange={() => setMode('folder')}
            />
            <span className="delete-option-text">
              <strong>Del historial y de la carpeta</strong>{' '}
              {owner ? (
                <span className="field-note">
                  Esta sesión la guardó {owner}: solo esa persona puede borrar su carpeta.
                </span>
              ) : (
                <span className="field-note">Borra también la carpeta con las pistas separadas y las mezclas que exportaste.</span>
              )}{' '}
              <span className="delete-path mono">{entry.dir}</span>{' '}
              {!owner && <span className="delete-warning">No se puede deshacer.</span>}
            </span>
          </label>
        </fieldset>
        {error && (
          <p className="form-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            Cancelar
          </button>
          {/* Unavailable while a removal runs, but it keeps the keyboard
              focus: `confirm` ignores a second press. */}
          <button
            type="button"
            className={mode === 'folder' ? 'button danger' : 'button primary'}
            aria-disabled={busy || undefined}
            onClick={() => void confirm()}
          >
            {busy ? 'Eliminando…' : mode === 'folder' ? 'Eliminar para siempre' : 'Quitar del historial'}
          </button>
        </div>
      </div>
    </DialogFrame>
  );
}

/** The place of "Abrir en estudio" among a row's actions. */
const OPEN_ACTION = 1;

/** A session of the list and the place of an action among its row's. */
interface Place {
  dir: string;
  action: number;
}

/**
 * Where the keyboard left each History, for the next visit: the list's Tab
 * stop is back on that row, on its page.
 */
const leftAt = new WeakMap<SeparationController, Place>();

/**
 * The list's one Tab stop: the session folder, and the place among its
 * row's actions of the one that takes it. Each row follows only whether it
 * holds the stop, so a move redraws the two rows concerned, not a page of
 * sessions. The page shown is the one of the stop's row.
 */
class TabStop {
  private dir: string | null = null;
  private action = OPEN_ACTION;
  /** The keyboard put the stop where it is; else it stays on the first row. */
  private placed = false;
  private readonly listeners = new Set<() => void>();

  /** Starts where the keyboard left the list on an earlier visit, if it did. */
  constructor(left?: Place) {
    if (!left) return;
    this.dir = left.dir;
    this.action = left.action;
    this.placed = true;
  }

  /** The session and action the keyboard placed the stop on; none while it did not. */
  get left(): Place | null {
    return this.placed && this.dir !== null ? { dir: this.dir, action: this.action } : null;
  }

  /** The session whose row holds the stop. */
  get held(): string | null {
    return this.dir;
  }

  /** The action of the row of `dir` that takes the stop; -1 for none. */
  actionOf(dir: string): number {
    return dir === this.dir ? this.action : -1;
  }

  /** Where the keyboard has focused, or is going. */
  place(dir: string, action: number): void {
    this.placed = true;
    this.set(dir, action);
  }

  /**
   * After a listing (`dirs`, where `before` was listed): a stop the keyboard
   * placed stays on its session; when that session left the list, on the
   * one that took its place, or on the one before it where it was the last.
   * Otherwise the first row's main action: a list shown from an older
   * listing and then reloaded starts at its newest session.
   */
  settle(dirs: string[], before: string[]): void {
    if (this.placed && this.dir !== null) {
      if (dirs.includes(this.dir)) return;
      const was = before.indexOf(this.dir);
      const heir = was < 0 ? undefined : dirs[Math.min(was, dirs.length - 1)];
      if (heir !== undefined) {
        this.set(heir, this.action);
        return;
      }
    }
    this.placed = false;
    this.set(dirs[0] ?? null, OPEN_ACTION);
  }

  private set(dir: string | null, action: number): void {
    if (dir === this.dir && action === this.action) return;
    this.dir = dir;
    this.action = action;
    for (const listener of [...this.listeners]) listener();
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}

interface RowProps {
  entry: HistoryEntry;
  stop: TabStop;
  /** A foreground separation runs: no session can be opened. */
  busy: boolean;
  onReveal: (dir: string) => void;
  onOpen: (dir: string) => void;
  onDelete: (entry: HistoryEntry, button: HTMLElement) => void;
}

/** The same session as the listing gave it again (a reload makes new objects). */
function sameEntry(a: HistoryEntry, b: HistoryEntry): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof HistoryEntry)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) =>
    key === 'analysis' ? JSON.stringify(a.analysis) === JSON.stringify(b.analysis) : a[key] === b[key],
  );
}

function sameRow(a: RowProps, b: RowProps): boolean {
  return (
    sameEntry(a.entry, b.entry) &&
    a.stop === b.stop &&
    a.busy === b.busy &&
    a.onReveal === b.onReveal &&
    a.onOpen === b.onOpen &&
    a.onDelete === b.onDelete
  );
}

/**
 * What every row's "Eliminar" says besides its name (one text for the page):
 * that it opens a dialog. Not `aria-haspopup`: WebKitGTK then gives the
 * button to a screen reader as a combo box, which Orca's key for buttons
 * passes by and which Orca names as what it is not.
 */
const DELETE_NOTE = 'history-delete-note';

/**
 * One session: an item of the list with the session's text and its three
 * actions. Drawn again only when its session or whether it holds the Tab
 * stop changes. Its actions are buttons a screen reader's browse keys put
 * the caret in (CaretButton).
 */
const HistoryRow = memo(function HistoryRow({ entry, stop, busy, onReveal, onOpen, onDelete }: RowProps) {
  const tabStop = useSyncExternalStore(stop.subscribe, () => stop.actionOf(entry.dir));
  const about = useId();
  const requester = typeof entry.requestedBy === 'string' ? entry.requestedBy.trim() : '';
  const owner = ownerOf(entry);
  const name = shownName(entry.songName);
  const openTitle = entry.available ? 'Abrir en estudio' : 'Faltan pistas en disco';
  const blocked = !entry.available || busy;
  const tabIndex = (action: number) => (tabStop === action ? 0 : -1);
  return (
    <li className="history-item panel" data-dir={entry.dir}>
      {/* The row's texts are one text of the item to a screen reader, its
          boxes none of their own: each object a row brings is one more event
          the screen reader reads before the next key. */}
      <div className="history-info" role="none">
        <div className="history-title" role="none">
          <strong role="none" title={entry.input || entry.dir}>
            {name}
          </strong>
          {requester !== '' && <RequesterChip text={chipText(requester)} />}
          {owner && <span className="owner-chip">Guardada por {owner}</span>}
        </div>
        <p className="history-detail" role="none">
          {glueSeparators(historyDetail(entry))}
        </p>
        <p className="history-date" role="none">
          {dateText(entry.createdAt)}
        </p>
        <span id={about} hidden>
          {`${historyDetail(entry)}. ${dateText(entry.createdAt)}.`}
        </span>
      </div>
      <div className="history-actions" role="none">
        {!entry.available && <span className="history-missing">Faltan pistas en disco</span>}
        {/* Each action names its session, and tells its kind and date. */}
        <CaretButton
          className="button"
          aria-label={`Mostrar la carpeta de «${name}»`}
          aria-describedby={about}
          tabIndex={tabIndex(0)}
          data-action=""
          onClick={() => onReveal(entry.dir)}
        >
          <Icon name="folder" size={16} />
          Mostrar carpeta
        </CaretButton>
        {/* Unavailable but focusable, as the other actions: the keyboard
            meets it on its way from row to row, and hears why. */}
        <CaretButton
          className="button primary"
          unavailable={blocked}
          title={openTitle}
          aria-label={`Abrir «${name}» en el estudio`}
          aria-describedby={about}
          tabIndex={tabIndex(1)}
          data-action=""
          onClick={() => {
            if (!blocked) onOpen(entry.dir);
          }}
        >
          <Icon name="sliders" size={16} />
          Abrir en estudio
        </CaretButton>
        <CaretButton
          className="button icon-delete"
          title="Eliminar"
          aria-label={`Eliminar ${name}`}
          aria-describedby={DELETE_NOTE}
          tabIndex={tabIndex(2)}
          data-action=""
          onClick={(event) => onDelete(entry, event.currentTarget)}
        >
          <Icon name="trash" size={18} />
          <span className="sr-only">Eliminar</span>
        </CaretButton>
      </div>
    </li>
  );
}, sameRow);

/**
 * Sessions shown at once. A page is drawn whole, for the eye as for a screen
 * reader, and stays as it is while it shows; the next one replaces it, as a
 * new document (see the screen's root). Orca's browse keys search a document
 * from what it held at their first use, so rows added to a page it had read
 * would never be reached by them; and a screen reader reads every object a
 * page brings before it says the next key's result, so a page stays short.
 */
export const PAGE_ROWS = 20;
/** Rows a Page Up or Page Down moves by. */
const STEP_ROWS = 10;

/** The actions of a row that the keyboard moves across, in order. */
function actionsOf(row: Element | undefined): HTMLElement[] {
  return row ? [...row.querySelectorAll<HTMLElement>('[data-action]')] : [];
}

/** Where a key moves from (row, action) in a list of `rows`; none for a key that moves nothing. */
function target(key: string, ctrl: boolean, row: number, action: number, rows: number, actions: number): [number, number] | null {
  switch (key) {
    case 'ArrowDown':
      return [row + 1, action];
    case 'ArrowUp':
      return [Math.max(0, row - 1), action];
    case 'PageDown':
      return [row + STEP_ROWS, action];
    case 'PageUp':
      return [Math.max(0, row - STEP_ROWS), action];
    case 'ArrowRight':
      return [row, Math.min(actions - 1, action + 1)];
    case 'ArrowLeft':
      return [row, Math.max(0, action - 1)];
    case 'Home':
      return ctrl ? [0, 0] : [row, 0];
    case 'End':
      return ctrl ? [rows - 1, actions - 1] : [row, actions - 1];
    default:
      return null;
  }
}

/**
 * The focus on `control`, and the page's caret at the start of its text: a
 * screen reader's browse keys go on from the control the keyboard reached.
 */
function land(control: HTMLElement): void {
  caretInto(control);
  control.focus({ preventScroll: true });
  control.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

/** A row to go to once it shows (its page drawn, or the older sessions listed). */
type Pending =
  | { kind: 'row'; dir: string; action: number }
  | { kind: 'older'; from: number; action: number };

export function HistoryScreen({ controller, onOpened }: HistoryScreenProps) {
  const s = useStore(controller);
  const [chosen, setChosen] = useState<HistoryEntry | null>(null);
  // The list is one Tab stop: the action last focused in it (on this visit
  // or the one before), else the first row's main one.
  const [stop] = useState(() => new TabStop(leftAt.get(controller)));
  const held = useSyncExternalStore(stop.subscribe, () => stop.held);
  const trigger = useRef<HTMLElement | null>(null);
  const loaded = useRef(false);
  const list = useRef<HTMLUListElement>(null);
  const pending = useRef<Pending | null>(null);
  const before = useRef(s.history);
  // The stop's row; while a session that left the list still holds the
  // stop (it moves after this drawing), the row where it was: the page
  // stays the one the user is on.
  const listedRow = s.history.findIndex((entry) => entry.dir === held);
  const heldRow =
    listedRow >= 0
      ? listedRow
      : Math.max(0, Math.min(before.current.findIndex((entry) => entry.dir === held), s.history.length - 1));
  const first = heldRow - (heldRow % PAGE_ROWS);
  const rows = s.history.slice(first, first + PAGE_ROWS);
  const olderShown = first + PAGE_ROWS < s.history.length;

  // The place is kept for the next visit.
  useEffect(
    () => () => {
      const left = stop.left;
      if (left) leftAt.set(controller, left);
      else leftAt.delete(controller);
    },
    [controller, stop],
  );

  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    void controller.refreshHistory();
  }, [controller]);

  // A session that left the list gives the stop to the one in its place;
  // a reload before the keyboard came into the list, to the first row.
  useLayoutEffect(() => {
    stop.settle(
      s.history.map((entry) => entry.dir),
      before.current.map((entry) => entry.dir),
    );
    before.current = s.history;
  }, [s.history, stop]);

  // Before the page settles: the row asked for, once its page shows or the
  // older sessions came; where none came, the focus stays at the end of
  // the list (the button that asked went). A page that went with the focus
  // in it (its last session removed) hands it to the stop's row.
  const shownFirst = useRef(first);
  useLayoutEffect(() => {
    const turned = shownFirst.current !== first;
    shownFirst.current = first;
    const active = document.activeElement;
    if (turned && !pending.current && held !== null && (active === null || active === document.body)) {
      pending.current = { kind: 'row', dir: held, action: Math.max(0, stop.actionOf(held)) };
    }
    const want = pending.current;
    if (!want) return;
    let dir: string | undefined;
    let action = want.action;
    if (want.kind === 'older') {
      if (s.historyLoading) return;
      pending.current = null;
      dir = s.history[want.from]?.dir;
      if (dir === undefined) {
        const active = document.activeElement;
        if (active !== null && active !== document.body && active.isConnected) return;
        dir = s.history.at(-1)?.dir;
      }
      if (dir === undefined) return;
      pending.current = { kind: 'row', dir, action };
      stop.place(dir, action);
      return;
    }
    dir = want.dir;
    const row = [...(list.current?.children ?? [])].find((item) => item instanceof HTMLElement && item.dataset.dir === dir);
    if (!row) return;
    pending.current = null;
    const actions = actionsOf(row);
    action = Math.min(action, actions.length - 1);
    const control = actions[action];
    if (control) land(control);
  });

  const closeDialog = () => {
    setChosen(null);
    const button = trigger.current;
    trigger.current = null;
    if (button && document.contains(button)) button.focus();
  };

  // The rows' handlers stay the same while the screen lives (the root hands
  // a new `onOpened` at each of its renders), so the rows are not drawn again.
  const opened = useRef(onOpened);
  opened.current = onOpened;
  const reveal = useCallback((dir: string) => void controller.revealFolder(dir), [controller]);
  const open = useCallback(
    (dir: string) => {
      void controller.openJob(dir).then((done) => done && opened.current());
    },
    [controller],
  );
  const remove = useCallback((entry: HistoryEntry, button: HTMLElement) => {
    trigger.current = button;
    setChosen(entry);
  }, []);

  /** To row `row` of the listing, on the action at `action`: its page shows first where it is another. */
  const goTo = (row: number, action: number) => {
    const entry = s.history[row];
    if (!entry) return;
    pending.current = { kind: 'row', dir: entry.dir, action };
    stop.place(entry.dir, action);
    // On this page already (the stop moved or not): there at once.
    if (row >= first && row < first + PAGE_ROWS) {
      const control = actionsOf(list.current?.children[row - first])[action];
      pending.current = null;
      if (control) land(control);
    }
  };

  /** The page after this one: older sessions, listed first where none are yet. */
  const older = (action = OPEN_ACTION) => {
    if (olderShown) {
      goTo(first + PAGE_ROWS, action);
      return;
    }
    if (!s.historyMore || s.historyLoading) return;
    pending.current = { kind: 'older', from: s.history.length, action };
    void controller.loadMoreHistory();
  };

  /** The page before this one, at its last row. */
  const newer = () => goTo(first - 1, OPEN_ACTION);

  /** Where the focus is in the list: its row in the listing and its action, or none. */
  const placeOf = (element: EventTarget | null): [number, number] | null => {
    const items = list.current?.children;
    if (!(element instanceof HTMLElement) || !items) return null;
    const row = element.closest('.history-item');
    const index = row ? Array.prototype.indexOf.call(items, row) : -1;
    const action = row ? actionsOf(row).indexOf(element) : -1;
    return index < 0 || action < 0 ? null : [first + index, action];
  };

  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const place = placeOf(event.target);
    const entry = place ? s.history[place[0]] : undefined;
    if (place && entry) stop.place(entry.dir, place[1]);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    if (event.altKey || event.metaKey || event.shiftKey) return;
    const place = placeOf(event.target);
    if (!place) return;
    const actions = actionsOf(list.current?.children[place[0] - first]).length;
    const total = s.history.length;
    const next = target(event.key, event.ctrlKey, place[0], place[1], total, actions);
    if (!next || (event.ctrlKey && event.key !== 'Home' && event.key !== 'End')) return;
    event.preventDefault();
    const [row, action] = next;
    // Past the last row: the older sessions come, and the focus goes on to them.
    if (row >= total) older(action);
    else goTo(row, action);
  };

  // Down from the button to the older sessions goes on into them, as it
  // does from the page's last row (and as a reader who reached the button
  // line by line reads on).
  const onOlderKey = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key !== 'ArrowDown' || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    older();
  };

  const silentText = silentFoldersText(s.historySilent);

  return (
    // Each page is a document of its own (keyed by its first row): a screen
    // reader's browse keys search it whole, from its first use on.
    <div className="history" role="document" key={first}>
      <header className="history-head">
        <div>
          <h1 id="history-heading" tabIndex={-1} data-focus-entry="">
            Historial
          </h1>
          <p className="field-note">Sesiones guardadas en la carpeta de trabajos y en tus carpetas de destino.</p>
        </div>
        {/* Unavailable while the list loads, but it keeps the keyboard focus
            that pressed it: a press meanwhile is ignored. */}
        <CaretButton
          className="button"
          unavailable={s.historyLoading}
          onClick={() => {
            if (!s.historyLoading) void controller.loadHistory();
          }}
        >
          <Icon name="refresh" size={16} />
          Actualizar
        </CaretButton>
      </header>

      {silentText && (
        <p className="notice" role="status">
          {silentText}
        </p>
      )}
      {s.historyReturned.map((told) => (
        <p key={told} className="notice" role="status">
          {told}
        </p>
      ))}

      {s.history.length === 0 && s.historyLoading ? (
        <p className="notice" role="status">
          Buscando sesiones…
        </p>
      ) : s.history.length > 0 ? (
        <>
          <span id={DELETE_NOTE} hidden>
            Abre un diálogo.
          </span>
          {/* One Tab stop for the whole list: the arrows move from row to
              row and across a row's actions. A list of buttons, not a grid:
              WebKitGTK's web process died under Orca when the keyboard
              moved across an ARIA grid's cells, and Orca gave every row
              the same number. */}
          <ul
            ref={list}
            aria-labelledby="history-heading"
            className="history-list"
            aria-busy={s.historyLoading}
            data-focus-list=""
            data-focus-before=""
            data-focus-roving=""
            data-focus-heading="history-heading"
            onFocus={onFocus}
            onKeyDown={onKeyDown}
          >
            {rows.map((entry) => (
              <HistoryRow
                key={entry.dir}
                entry={entry}
                stop={stop}
                busy={s.foregroundRunning}
                onReveal={reveal}
                onOpen={open}
                onDelete={remove}
              />
            ))}
          </ul>
          {(first > 0 || olderShown || s.historyMore) && (
            // After the list, so that Tab goes from "Actualizar" into it.
            <div className="history-pages" role="none">
              {first > 0 && (
                <CaretButton className="button" onClick={newer}>
                  Mostrar sesiones más recientes
                </CaretButton>
              )}
              {(olderShown || s.historyMore) && (
                <CaretButton
                  className="button"
                  unavailable={s.historyLoading}
                  onClick={() => older()}
                  onKeyDown={onOlderKey}
                >
                  Mostrar sesiones anteriores
                </CaretButton>
              )}
            </div>
          )}
        </>
      ) : (
        !s.historyLoading &&
        !silentText && (
          <p className="notice" role="status">
            Todavía no hay sesiones. Separa una canción y aparecerá aquí.
          </p>
        )
      )}

      {chosen && <DeleteDialog key={chosen.dir} controller={controller} entry={chosen} onClose={closeDialog} />}
    </div>
  );
}
