// SPDX-License-Identifier: MIT
// One separation an assistant asked for: progress while it runs, the saved
// stems or the failure afterwards, and its actions.
import type { Ref } from 'react';
import { glueSeparators } from '../common/messages';
import type { AssistantCard as CardModel, CardAction } from '../queue/assistant';
import { stemInfo } from '../domain/stems';
import { Icon } from '../ui/icons';
import { RequesterChip } from './RequesterChip';

export interface CardActions {
  cancel: () => void;
  open: () => void;
  folder: () => void;
  retry: () => void;
  remove: () => void;
}

interface Props {
  card: CardModel;
  path: string;
  cancelling: boolean;
  highlighted: boolean;
  actions: CardActions;
  cardRef?: Ref<HTMLLIElement>;
}

const ACTION_BUTTONS: readonly { action: Exclude<CardAction, 'cancel'>; label: string; primary?: boolean }[] = [
  { action: 'open', label: 'Abrir en el estudio', primary: true },
  { action: 'folder', label: 'Mostrar carpeta' },
  { action: 'retry', label: 'Reintentar' },
  { action: 'remove', label: 'Quitar de la cola' },
];

export function AssistantCard({ card, path, cancelling, highlighted, actions, cardRef }: Props) {
  const classes = ['ai-card'];
  if (card.state === 'done') classes.push('done');
  if (card.state === 'error' || card.state === 'cancelled') classes.push('bad');
  if (highlighted) classes.push('card-hl');
  const running = card.state === 'running';
  return (
    <li id={card.id} ref={cardRef} className={classes.join(' ')} tabIndex={-1} aria-label={card.label}>
      <div className="ai-card-head">
        <RequesterChip text={card.chip} />
        <h3 title={path}>{card.title}</h3>
        {running && <p className="field-note">{card.detail}</p>}
        {card.state === 'done' && (
          <p className="qs done" role="status">
            <Icon name="check" size={14} /> {card.line}
          </p>
        )}
        {(card.state === 'error' || card.state === 'cancelled') && (
          <p className="qs error" role="alert">
            <Icon name="alert" size={14} /> {card.line}
          </p>
        )}
      </div>
      {running && (
        <>
          {/* While the cancel goes out it is unavailable but keeps a keyboard
              focus that it has: the controller ignores a second one. Once
              the job has stopped, the card's first action takes the focus. */}
          <button
            type="button"
            className="button danger"
            aria-label={cancelling ? undefined : `Cancelar «${card.title}»`}
            aria-disabled={cancelling || undefined}
            onClick={actions.cancel}
          >
            {cancelling ? 'Deteniendo…' : 'Cancelar'}
          </button>
          <div className="ai-progress">
            <span className="kicker">{card.kicker}</span>{' '}
            <strong className="ai-stage">{card.stageLabel}</strong>
            <p className="ai-status">
              <span className="pulse alive" aria-hidden="true" /> {card.statusText}
            </p>
            <div className="ai-nums progress-numbers">
              <div>
                <span>QUEDAN</span>
                <strong>{card.remaining}</strong>
              </div>
              <div>
                <span>TOTAL</span>
                <strong>{card.pct}%</strong>
              </div>
            </div>
            <div
              className="progress-track"
              role="progressbar"
              aria-label={`Progreso de «${card.title}»`}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={card.pct}
            >
              <div className="progress-fill" style={{ width: `${card.pct}%` }} />
            </div>
          </div>
        </>
      )}
      {card.state === 'done' ? (
        <ul className="ai-stems" aria-label="Pistas guardadas">
          {card.stems.map((id) => (
            <li key={id}>
              <span className="swatch" style={{ ['--lane' as string]: stemInfo(id)?.color }} />
              {stemInfo(id)?.label ?? id}
            </li>
          ))}
        </ul>
      ) : (
        <ol className="ai-stages" aria-label="Etapas">
          {card.stages.map((stage, i) => (
            <li key={stage.label} className={`stage ${stage.state}`}>
              <span className="stage-badge">
                {stage.state === 'done' ? (
                  <span role="img" aria-label="Hecha">
                    <Icon name="check" size={12} />
                  </span>
                ) : stage.state === 'fail' ? (
                  <span role="img" aria-label="Falló">
                    !
                  </span>
                ) : (
                  i + 1
                )}
              </span>
              {glueSeparators(stage.label)}
            </li>
          ))}
        </ol>
      )}
      {!running && (
        <div className="ai-actions">
          {ACTION_BUTTONS.filter(({ action }) => card.actions.includes(action)).map(({ action, label, primary }) => (
            <button
              key={action}
              type="button"
              className={primary ? 'button compact accent' : 'button compact'}
              aria-label={`${label}: «${card.title}»`}
              onClick={actions[action]}
            >
              {label}
            </button>
          ))}
        </div>
      )}
    </li>
  );
}
