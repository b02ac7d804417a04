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
import { DialogFrame } from '../common/widgets';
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
 * stop is back on that row, and a screen reader is given the rows around it.
 */
const leftAt = new WeakMap<SeparationController, Place>();

/**
 * The list's one Tab stop: the session folder, and the place among its
 * row's actions of the one that takes it. Each row follows only whether it
 * holds the stop, so a move redraws the two rows concerned, not weeks of
 * sessions.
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

  /** Where the keyboard has focused. */
  place(dir: string, action: number): void {
    this.placed = true;
    this.set(dir, action);
  }

  /**
   * The first row's main action, unless the keyboard placed the stop on a
   * row still listed: a list shown from an older listing and then reloaded
   * starts at its newest session, not at the one that was first before.
   */
  settle(dirs: string[]): void {
    if (this.placed && this.dir !== null && dirs.includes(this.dir)) return;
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
  onDelete: (entry: HistoryEntry, button: HTMLButtonElement) => void;
  /** Shown to assistive technology (see `givenRow`). */
  heard: boolean;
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
    a.onDelete === b.onDelete &&
    a.heard === b.heard
  );
}

/**
 * One session: an item of the list with the session's text and its three
 * actions. Drawn again only when its session or whether it holds the Tab
 * stop changes.
 */
const HistoryRow = memo(function HistoryRow({ entry, stop, busy, onReveal, onOpen, onDelete, heard }: RowProps) {
  const tabStop = useSyncExternalStore(stop.subscribe, () => stop.actionOf(entry.dir));
  const about = useId();
  const requester = typeof entry.requestedBy === 'string' ? entry.requestedBy.trim() : '';
  const owner = ownerOf(entry);
  const name = shownName(entry.songName);
  const openTitle = entry.available ? 'Abrir en estudio' : 'Faltan pistas en disco';
  const blocked = !entry.available || busy;
  const tabIndex = (action: number) => (tabStop === action ? 0 : -1);
  return (
    <li className="history-item panel" aria-hidden={heard ? undefined : true} data-dir={entry.dir}>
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
        <button
          type="button"
          className="button"
          aria-label={`Mostrar la carpeta de «${name}»`}
          aria-describedby={about}
          tabIndex={tabIndex(0)}
          data-action=""
          onClick={() => onReveal(entry.dir)}
        >
          <Icon name="folder" size={16} /> Mostrar carpeta
        </button>
        {/* Unavailable but focusable, as the other actions: the keyboard
            meets it on its way from row to row, and hears why. */}
        <button
          type="button"
          className="button primary"
          aria-disabled={blocked || undefined}
          title={openTitle}
          aria-label={`Abrir «${name}» en el estudio`}
          aria-describedby={about}
          tabIndex={tabIndex(1)}
          data-action=""
          onClick={() => {
            if (!blocked) onOpen(entry.dir);
          }}
        >
          <Icon name="sliders" size={16} /> Abrir en estudio
        </button>
        <button
          type="button"
          className="button icon-delete"
          title="Eliminar"
          aria-label={`Eliminar ${name}`}
          tabIndex={tabIndex(2)}
          data-action=""
          onClick={(event) => onDelete(entry, event.currentTarget)}
        >
          <Icon name="trash" size={18} />
        </button>
      </div>
    </li>
  );
}, sameRow);

/** Rows a Page Up or Page Down moves by. */
const PAGE_ROWS = 10;

/**
 * Rows drawn with the screen (more than a maximized window shows), and drawn
 * more at a time once the user comes near the last one drawn: by scrolling,
 * by the keyboard, or with a screen reader's reading place. A screen reader
 * reads every object a screen brings before it says the next key's result,
 * and weeks of sessions drawn at once kept it silent for seconds.
 */
export const FIRST_ROWS = 10;
export const MORE_ROWS = 10;
/**
 * Of the rows drawn, those a screen reader is given: a few around where it
 * is (the list's Tab stop, or its reading place when that moved last), and
 * the row of the Tab stop, which Tab comes back to. The rest are hidden from
 * it, so that what a screen reader reads at each move, and when the screen
 * goes, stays as little as when the screen came, however far down the user
 * went. A row that comes into the window, or leaves it, is drawn anew:
 * WebKitGTK tells a screen reader of objects that come and go, not of hidden
 * ones that show or hide.
 */
export const HEARD_BEHIND = 1;
export const HEARD_AHEAD = 3;

/** Whether row `row` is given to a screen reader, with its place at row `at` and the Tab stop at row `held`. */
export function givenRow(row: number, at: number, held: number): boolean {
  return (row >= at - HEARD_BEHIND && row <= at + HEARD_AHEAD) || row === held;
}

/** How near the last drawn row a focus or a reading place draws more. */
const NEAR_END = 3;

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
      return [row + PAGE_ROWS, action];
    case 'PageUp':
      return [Math.max(0, row - PAGE_ROWS), action];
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

export function HistoryScreen({ controller, onOpened }: HistoryScreenProps) {
  const s = useStore(controller);
  const [chosen, setChosen] = useState<HistoryEntry | null>(null);
  // The list is one Tab stop: the action last focused in it (on this visit
  // or the one before), else the first row's main one.
  const [stop] = useState(() => new TabStop(leftAt.get(controller)));
  const held = useSyncExternalStore(stop.subscribe, () => stop.held);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const loaded = useRef(false);
  const list = useRef<HTMLUListElement>(null);
  const listed = useRef(s.history);
  listed.current = s.history;
  // An action to move to once older sessions have come after the `from` rows
  // there were, or more rows have been drawn: the keyboard went past the last row.
  const pending = useRef<{ row: number; action: number; from: number } | null>(null);
  // Where a screen reader is in the list: a session's row, or a place past
  // the sessions listed, while the older ones come.
  const [at, setAt] = useState<{ dir: string | null; row: number }>(() => ({ dir: stop.held, row: 0 }));
  const rowOf = (dir: string | null) => (dir === null ? -1 : s.history.findIndex((entry) => entry.dir === dir));
  const heldRow = Math.max(0, rowOf(held));
  const atRow = at.dir !== null && rowOf(at.dir) >= 0 ? rowOf(at.dir) : at.row;
  const placeAt = useCallback((row: number) => setAt({ dir: listed.current[row]?.dir ?? null, row }), []);
  // How many of the listed sessions have rows (more than are listed, at
  // times): at least those up to where a screen reader is given some.
  const [drawn, setDrawn] = useState(FIRST_ROWS);
  const rowCount = Math.min(Math.max(drawn, atRow + HEARD_AHEAD + 1, heldRow + 1), s.history.length);
  // A pointer's press in the list, until its click is over: the focus and
  // the selection it gives engage nothing.
  const pointer = useRef(false);
  const allDrawn = rowCount >= s.history.length;
  // More rows than the `seen` ones (at least `upTo`); two asks on seeing
  // the same rows draw the next ones once.
  const drawMore = useCallback((seen: number, upTo = 0) => setDrawn((d) => Math.max(d, seen + MORE_ROWS, upTo)), []);
  // A place in the list: a screen reader is given the rows around it, and
  // one near the last drawn row draws the next ones.
  const near = useRef<(row: number) => void>(() => {});
  near.current = (row: number) => {
    placeAt(row);
    if (!allDrawn && row >= rowCount - NEAR_END) drawMore(rowCount);
  };
  // The key each row was drawn with, by its session. A row comes into what a
  // screen reader is given, or leaves it, drawn anew; the row that holds the
  // focus is given or hidden in place instead (drawn anew, it would lose the
  // focus, as a row reached by a click or given back its dialog's focus did).
  const keys = useRef(new Map<string, string>());
  const focused = document.activeElement?.closest<HTMLElement>('.history-item')?.dataset.dir;
  const rows = s.history.slice(0, rowCount).map((entry, index) => {
    const given = givenRow(index, atRow, heldRow);
    const drawnKey = keys.current.get(entry.dir);
    const key = drawnKey !== undefined && entry.dir === focused ? drawnKey : given ? entry.dir : `${entry.dir}\n`;
    return { entry, given, key };
  });
  keys.current = new Map(rows.map(({ entry, key }) => [entry.dir, key]));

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
    void controller.loadHistory();
  }, [controller]);

  // A row that left the list (removed, or gone at a reload) gives the stop
  // to the first row's main action, and so does a reload before the
  // keyboard came into the list.
  useLayoutEffect(() => {
    stop.settle(s.history.map((entry) => entry.dir));
  }, [s.history, stop]);

  // Before the page settles: where nothing older came, the button that
  // asked has gone with the focus, which stays at the end of the list.
  useLayoutEffect(() => {
    const want = pending.current;
    const rows = list.current?.children;
    if (!want || !rows) return;
    if (rows.length <= want.from && s.historyLoading) return;
    pending.current = null;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (rows.length <= want.from && !lost) return;
    const actions = actionsOf(rows[Math.min(want.row, rows.length - 1)]);
    actions[Math.min(want.action, actions.length - 1)]?.focus();
  }, [s.history, s.historyLoading, rowCount, atRow, heldRow]);

  // The last drawn row in the window (a window taller than the first rows,
  // or a scroll): the next ones come before it is read.
  useEffect(() => {
    const last = list.current?.children[rowCount - 1];
    if (!last || allDrawn || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) drawMore(rowCount);
    });
    seen.observe(last);
    return () => seen.disconnect();
  }, [rowCount, allDrawn, drawMore]);

  // A screen reader's reading place (the caret it moves in the page) near
  // the last drawn row.
  useEffect(() => {
    const onSelection = () => {
      if (pointer.current) return;
      const node = document.getSelection()?.anchorNode ?? null;
      const element = node instanceof Element ? node : (node?.parentElement ?? null);
      const row = element?.closest('.history-item');
      const rows = list.current?.children;
      if (row && rows) near.current(Array.prototype.indexOf.call(rows, row));
    };
    document.addEventListener('selectionchange', onSelection);
    return () => document.removeEventListener('selectionchange', onSelection);
  }, []);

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
  const remove = useCallback((entry: HistoryEntry, button: HTMLButtonElement) => {
    trigger.current = button;
    setChosen(entry);
  }, []);

  const more = () => {
    if (s.historyLoading) return;
    placeAt(s.history.length);
    pending.current = { row: s.history.length, action: OPEN_ACTION, from: s.history.length };
    drawMore(s.history.length);
    void controller.loadMoreHistory();
  };

  /** Where the focus is in the list: its row and action, or none. */
  const placeOf = (element: EventTarget | null): [number, number] | null => {
    const rows = list.current?.children;
    if (!(element instanceof HTMLElement) || !rows) return null;
    const row = element.closest('.history-item');
    const index = row ? Array.prototype.indexOf.call(rows, row) : -1;
    const action = row ? actionsOf(row).indexOf(element) : -1;
    return index < 0 || action < 0 ? null : [index, action];
  };

  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const place = placeOf(event.target);
    const entry = place ? s.history[place[0]] : undefined;
    if (!place || !entry) return;
    // A click on a row a screen reader has not been given neither gives it
    // (the row drawn anew under the pointer would lose the click) nor takes
    // the list's Tab stop there.
    if (pointer.current && !givenRow(place[0], atRow, heldRow)) return;
    stop.place(entry.dir, place[1]);
    if (!pointer.current) near.current(place[0]);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    if (event.altKey || event.metaKey || event.shiftKey) return;
    const place = placeOf(event.target);
    const rows = list.current?.children;
    if (!place || !rows) return;
    const actions = actionsOf(rows[place[0]]).length;
    const total = s.history.length;
    const next = target(event.key, event.ctrlKey, place[0], place[1], total, actions);
    if (!next || (event.ctrlKey && event.key !== 'Home' && event.key !== 'End')) return;
    event.preventDefault();
    const [row, action] = next;
    if (row >= total && s.historyMore) {
      // Past the last row: the older sessions come, and the focus goes on to them.
      if (!s.historyLoading) {
        pending.current = { row, action, from: rows.length };
        placeAt(row);
        drawMore(total);
        void controller.loadMoreHistory();
      }
      return;
    }
    const wanted = Math.min(row, total - 1);
    if (wanted >= rows.length || !givenRow(wanted, atRow, heldRow)) {
      // A row not drawn, or not given to a screen reader: drawn (anew) first, then focused.
      pending.current = { row: wanted, action, from: Math.min(wanted, rows.length) };
      placeAt(wanted);
      if (wanted >= rows.length) drawMore(rows.length, wanted + 1);
      return;
    }
    const to = actionsOf(rows[wanted]);
    to[Math.min(action, to.length - 1)]?.focus();
  };

  const silentText = silentFoldersText(s.historySilent);

  return (
    <div className="history" role="document">
      <header className="history-head">
        <div>
          <h1 id="history-heading" tabIndex={-1} data-focus-entry="">
            Historial
          </h1>
          <p className="field-note">Sesiones guardadas en la carpeta de trabajos y en tus carpetas de destino.</p>
        </div>
        {/* Unavailable while the list loads, but it keeps the keyboard focus
            that pressed it: a press meanwhile is ignored. */}
        <button
          type="button"
          className="button"
          aria-disabled={s.historyLoading || undefined}
          onClick={() => {
            if (!s.historyLoading) void controller.loadHistory();
          }}
        >
          <Icon name="refresh" size={16} /> Actualizar
        </button>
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
            data-focus-roving=""
            data-focus-heading="history-heading"
            onFocus={onFocus}
            onKeyDown={onKeyDown}
            onPointerDown={() => (pointer.current = true)}
            onPointerUp={() => setTimeout(() => (pointer.current = false))}
            onPointerCancel={() => (pointer.current = false)}
          >
            {rows.map(({ entry, given, key }) => (
              <HistoryRow
                key={key}
                heard={given}
                entry={entry}
                stop={stop}
                busy={s.foregroundRunning}
                onReveal={reveal}
                onOpen={open}
                onDelete={remove}
              />
            ))}
          </ul>
          {s.historyMore && allDrawn && (
            <button type="button" className="button history-more" aria-disabled={s.historyLoading || undefined} onClick={more}>
              Mostrar sesiones anteriores
            </button>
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
