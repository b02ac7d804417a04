// SPDX-License-Identifier: MIT
// The queue of songs and the assistants' jobs in one list, on the Separate
// and the processing screens.
import { useEffect, useId, useRef, useState } from 'react';
import { glueSeparators } from '../common/messages';
import { monotonicNow } from '../common/time';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { shownFileName, shownSongName } from '../domain/media';
import { findProfile } from '../domain/profiles';
import { separatingLine } from '../progress/eta';
import { failureCause } from '../progress/failure';
import { assistantCard, cardElementId, queueHeading } from '../queue/assistant';
import { itemStatusText, queueStarted, type QueueItem } from '../queue/queue';
import { Icon } from '../ui/icons';
import { AssistantCard } from './AssistantCard';

/** How long a card asked for stays highlighted. */
export const HIGHLIGHT_MS = 4000;

interface Props {
  controller: SeparationController;
  onOpened: () => void;
  /** Shows the processing view of the queue; none on the processing screen itself. */
  onWatch?: () => void;
  focusJobId?: string | null;
  onFocusHandled?: () => void;
}

function prefersReducedMotion(): boolean {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

export function QueuePanel({ controller, onOpened, onWatch, focusJobId, onFocusHandled }: Props) {
  const s = useStore(controller);
  const rows = queueStarted(s.queue) ? s.queue : [];
  const ticking = s.queueOn || s.aiJobs.some((job) => job.status === 'running');
  const [now, setNow] = useState(monotonicNow);
  const [highlight, setHighlight] = useState<string | null>(null);

  useEffect(() => {
    if (!ticking) return;
    setNow(monotonicNow());
    const timer = setInterval(() => setNow(monotonicNow()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);

  const handled = useRef(onFocusHandled);
  handled.current = onFocusHandled;
  useEffect(() => {
    if (!focusJobId) return;
    const element = document.getElementById(cardElementId(focusJobId));
    if (element) {
      element.scrollIntoView({ block: 'center', behavior: prefersReducedMotion() ? 'instant' : 'smooth' });
      element.focus({ preventScroll: true });
    }
    setHighlight(focusJobId);
    handled.current?.();
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [focusJobId]);

  const clearList = () => {
    if (rows.length > 0) controller.clearQueue();
    controller.clearAiJobs();
  };
  const canClear = rows.length > 0 || s.aiJobs.some((job) => job.status !== 'running');

  return (
    <section className="queue-panel queue-run" aria-labelledby="queue-heading">
      <div className="queue-head">
        <h2 id="queue-heading" className="label apply-label" tabIndex={-1}>
          {glueSeparators(queueHeading(rows, s.aiJobs))}
        </h2>
        {/* While the cancel goes out it is unavailable but keeps a keyboard
            focus that it has: the controller ignores a second one. */}
        {s.queueOn ? (
          <button type="button" className="text-button" aria-disabled={s.cancelling || undefined} onClick={() => void controller.cancel()}>
            {s.cancelling ? 'Deteniendo…' : 'Cancelar cola'}
          </button>
        ) : (
          canClear && (
            <button type="button" className="text-button" onClick={clearList}>
              Vaciar lista
            </button>
          )
        )}
      </div>
      <ul className="q queue-list" data-focus-list="" data-focus-heading="queue-heading">
        {rows.map((item) => (
          <QueueRow
            key={item.path}
            item={item}
            pct={s.pct}
            elapsed={s.startedAt === null ? 0 : now - s.startedAt}
            onWatch={onWatch}
            onOpen={async () => {
              if (await controller.openFinished(item.path)) onOpened();
            }}
            onRemove={() => controller.removeQueued(item.path)}
          />
        ))}
        {s.aiJobs.map((job) => (
          <AssistantCard
            key={job.jobId}
            card={assistantCard(job, now)}
            path={job.path}
            cancelling={job.cancelling}
            highlighted={highlight === job.jobId}
            actions={{
              cancel: () => void controller.cancelAiJob(job.jobId),
              open: async () => {
                if (await controller.openAiJob(job.jobId)) onOpened();
              },
              folder: () => void controller.revealAiFolder(job.jobId),
              retry: () => void controller.retryAiJob(job.jobId),
              remove: () => controller.removeAiJob(job.jobId),
            }}
          />
        ))}
      </ul>
      {rows.length > 0 && (
        <p className="field-note">
          {onWatch
            ? 'Puedes abrir en el estudio cada canción en cuanto esté lista, mientras la cola sigue trabajando.'
            : 'Puedes salir de esta pantalla: la cola sigue trabajando y cada canción se abre en el estudio en cuanto está lista.'}
        </p>
      )}
    </section>
  );
}

interface RowProps {
  item: QueueItem;
  pct: number;
  elapsed: number;
  onWatch?: () => void;
  onOpen: () => void;
  onRemove: () => void;
}

function QueueRow({ item, pct, elapsed, onWatch, onOpen, onRemove }: RowProps) {
  const name = shownFileName(item.path);
  // The row's state, said with the row's buttons.
  const stateId = `queue-state-${useId()}`;
  const title = `${name} · ${findProfile(item.model).label}`;
  if (item.status === 'running') {
    const width = Math.min(100, Math.max(0, pct));
    // The row takes pointer clicks; its button is the keyboard's way in.
    const watchable = onWatch !== undefined;
    return (
      <li
        className={watchable ? 'qr queue-item running watchable' : 'qr queue-item running'}
        title={watchable ? `${title} · ver el progreso` : title}
        onClick={onWatch}
      >
        <span className="queue-name">{name}</span>
        <span className="qs running">{separatingLine(pct, elapsed)}</span>
        <div
          className="qbar"
          role="progressbar"
          aria-label={`Progreso de ${name}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(width)}
        >
          <div style={{ width: `${width}%` }} />
        </div>
        {watchable && (
          <button
            type="button"
            className="button compact"
            aria-label={`Ver el progreso de «${shownSongName(item.path)}»`}
            onClick={(event) => {
              event.stopPropagation();
              onWatch();
            }}
          >
            Ver progreso
          </button>
        )}
      </li>
    );
  }
  if (item.status === 'done') {
    return (
      <li className="qr queue-item done" title={title}>
        <span className="queue-name">{name}</span>
        <span id={stateId} className="qs done">
          {itemStatusText(item)}
        </span>
        <button
          type="button"
          className="button compact done"
          aria-label={`Abrir «${shownSongName(item.path)}» en el estudio`}
          aria-describedby={stateId}
          onClick={onOpen}
        >
          Abrir en el estudio
        </button>
      </li>
    );
  }
  const bad = item.status === 'error' || item.status === 'cancelled';
  return (
    <li className={`qr queue-item ${item.status}${bad ? ' bad' : ''}`} title={item.error ? `${title} · ${failureCause(item.error).text}` : title}>
      <span className="queue-name">{name}</span>
      <span id={stateId} className={item.status === 'error' ? 'qs error' : 'qs'}>
        {itemStatusText(item)}
      </span>
      <button
        type="button"
        className="icon-button"
        aria-label={`Quitar ${name} de la cola`}
        aria-describedby={stateId}
        title="Quitar de la cola"
        onClick={onRemove}
      >
        <Icon name="close" size={16} />
      </button>
    </li>
  );
}
