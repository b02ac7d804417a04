// SPDX-License-Identifier: MIT
// The saved sessions: reopen one in the Studio, show its folder, or remove it
// from the list or from the disk.
import { useEffect, useId, useRef, useState } from 'react';
import type { HistoryEntry } from '../bridge/ipc';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { DialogFrame } from '../common/widgets';
import { historyDetail } from '../domain/analysis';
import { trackCountCaps } from '../domain/profiles';
import { chipText } from '../queue/assistant';
import { RequesterChip } from '../separate/RequesterChip';
import { announce } from '../ui/announcer';
import { Icon } from '../ui/icons';
import { sizeText } from './size';

export interface HistoryScreenProps {
  controller: SeparationController;
  /** Called after a session was reopened, to show the Studio. */
  onOpened: () => void;
}

type DeleteMode = 'history' | 'folder';
type SizeState = { kind: 'loading' } | { kind: 'ready'; bytes: number } | { kind: 'failed' };

const DATE_FORMAT = new Intl.DateTimeFormat('es-ES', { dateStyle: 'medium', timeStyle: 'short' });

export function dateText(createdAt: number | null | undefined): string {
  if (!createdAt) return 'Fecha desconocida';
  return DATE_FORMAT.format(new Date(createdAt));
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
  const [mode, setMode] = useState<DeleteMode>('history');
  const [size, setSize] = useState<SizeState>({ kind: 'loading' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const body = useRef<HTMLDivElement>(null);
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
      announce(mode === 'folder' ? `«${entry.songName}» eliminada con su carpeta.` : `«${entry.songName}» quitada del historial.`);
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
    <DialogFrame className="dialog-modal delete-dialog" labelledBy={headingId} onClose={closed}>
      <div ref={body}>
        <h2 id={headingId} className="dialog-heading">
          Eliminar «{entry.songName}»
        </h2>
        <p className="dialog-copy">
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

export function HistoryScreen({ controller, onOpened }: HistoryScreenProps) {
  const s = useStore(controller);
  const [chosen, setChosen] = useState<HistoryEntry | null>(null);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const loaded = useRef(false);

  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    void controller.loadHistory();
  }, [controller]);

  const closeDialog = () => {
    setChosen(null);
    const button = trigger.current;
    trigger.current = null;
    if (button && document.contains(button)) button.focus();
  };

  const open = async (dir: string) => {
    if (await controller.openJob(dir)) onOpened();
  };

  return (
    <div className="history">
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

      {s.history.length === 0 && s.historyLoading ? (
        <p className="notice" role="status">
          Buscando sesiones…
        </p>
      ) : s.history.length > 0 ? (
        <ul className="history-list" aria-busy={s.historyLoading} data-focus-list="" data-focus-heading="history-heading">
          {s.history.map((entry, index) => {
            const about = `history-about-${index}`;
            const requester = typeof entry.requestedBy === 'string' ? entry.requestedBy.trim() : '';
            const owner = ownerOf(entry);
            const openTitle = entry.available ? 'Abrir en estudio' : 'Faltan pistas en disco';
            return (
              <li key={entry.dir} className="history-item panel">
                <div className="history-info">
                  <div className="history-title">
                    <strong title={entry.input || entry.dir}>{entry.songName}</strong>
                    {requester !== '' && <RequesterChip text={chipText(requester)} />}
                    {owner && <span className="owner-chip">Guardada por {owner}</span>}
                  </div>
                  <p className="history-detail">{historyDetail(entry)}</p>
                  <p className="history-date">{dateText(entry.createdAt)}</p>
                  <span id={about} hidden>
                    {`${historyDetail(entry)}. ${dateText(entry.createdAt)}.`}
                  </span>
                </div>
                <div className="history-actions">
                  {!entry.available && <span className="history-missing">Faltan pistas en disco</span>}
                  {/* Each action names its session, and tells its kind and date. */}
                  <button
                    type="button"
                    className="button"
                    aria-label={`Mostrar la carpeta de «${entry.songName}»`}
                    aria-describedby={about}
                    onClick={() => void controller.revealFolder(entry.dir)}
                  >
                    <Icon name="folder" size={16} /> Mostrar carpeta
                  </button>
                  <button
                    type="button"
                    className="button primary"
                    disabled={!entry.available || s.foregroundRunning}
                    title={openTitle}
                    aria-label={`Abrir «${entry.songName}» en el estudio`}
                    aria-describedby={about}
                    onClick={() => void open(entry.dir)}
                  >
                    <Icon name="sliders" size={16} /> Abrir en estudio
                  </button>
                  <button
                    type="button"
                    className="button icon-delete"
                    title="Eliminar"
                    aria-label={`Eliminar ${entry.songName}`}
                    onClick={(event) => {
                      trigger.current = event.currentTarget;
                      setChosen(entry);
                    }}
                  >
                    <Icon name="trash" size={18} />
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      ) : (
        !s.historyLoading && (
          <p className="notice" role="status">
            Todavía no hay sesiones. Separa una canción y aparecerá aquí.
          </p>
        )
      )}

      {chosen && <DeleteDialog key={chosen.dir} controller={controller} entry={chosen} onClose={closeDialog} />}
    </div>
  );
}
