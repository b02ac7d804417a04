// SPDX-License-Identifier: MIT
// Follows one running separation stage by stage, with its clock and the lanes
// that will be saved at the end.
import { useEffect, useState } from 'react';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { glueSeparators } from '../common/messages';
import { elapsedText } from '../common/time';
import { baseName } from '../domain/media';
import { findProfile, profileStems } from '../domain/profiles';
import { stemInfo } from '../domain/stems';
import { stageIndex, stagesFor } from '../progress/stages';
import { positionText, queuePosition } from '../queue/queue';
import { Icon } from '../ui/icons';
import { LANE_STATE_TEXT, SILENCE_NOTE_SECONDS, laneState, silenceSuffix } from './processing';
import { QueuePanel } from './QueuePanel';

const CLOCK_MS = 1000;

interface Props {
  controller: SeparationController;
  onOpened: () => void;
}

export function ProcessingScreen({ controller, onOpened }: Props) {
  const s = useStore(controller);
  const [now, setNow] = useState(() => Date.now());
  const [newsAt, setNewsAt] = useState(() => Date.now());

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    setNewsAt(Date.now());
  }, [s.statusText, s.pct, s.stage]);

  const stages = stagesFor(s.activeModel);
  const current = stageIndex(stages, s.stage, s.pct);
  const silence = Math.max(0, Math.round((now - newsAt) / 1000));
  const pct = Math.round(Math.min(100, Math.max(0, s.pct)));
  const profile = findProfile(s.activeModel);
  const line = [
    ...(s.queueOn ? [positionText(queuePosition(s.queue))] : []),
    profile.label,
    s.format.toUpperCase(),
  ].join(' · ');

  return (
    <div className="processing">
      <header className="job-head">
        <span className="job-art">
          <Icon name="music" size={24} />
        </span>
        <div className="job-info">
          <h1 className="job-title" title={s.jobPath} tabIndex={-1} data-focus-entry="">
            {baseName(s.jobPath)}
          </h1>
          <p className="field-note">{line}</p>
        </div>
        {/* While the cancel goes out the button is unavailable but keeps a
            keyboard focus that it has: the controller ignores a second one. */}
        {!s.queueOn && (
          <button
            type="button"
            className="button danger"
            aria-disabled={s.cancelling || undefined}
            onClick={() => void controller.cancel()}
          >
            {s.cancelling ? 'Deteniendo…' : 'Cancelar'}
          </button>
        )}
      </header>

      <section className="panel progress-panel" aria-label="Progreso" aria-busy="true">
        <span className="kicker">
          ETAPA {current + 1} DE {stages.length}
        </span>
        <h2>{s.cancelling ? 'Deteniendo la separación' : stages[current]?.label}</h2>
        <p className="status-line">
          <span className={silence < SILENCE_NOTE_SECONDS ? 'pulse alive' : 'pulse'} aria-hidden="true" />
          <span data-testid="processing-status">
            {s.statusText}
            {silenceSuffix(silence)}
          </span>
        </p>
        <div className="progress-numbers">
          <div>
            <span>TRANSCURRIDO</span>
            <strong className="mono">{elapsedText(s.startedAt, now)}</strong>
          </div>
          <div>
            <span>TOTAL</span>
            <strong className="mono">{pct}%</strong>
          </div>
        </div>
        <div
          className="progress-track"
          role="progressbar"
          aria-label="Progreso total"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
        >
          <div className="progress-fill" style={{ width: `${pct}%` }} />
        </div>
        <ol className="stage-list">
          {stages.map((stage, i) => {
            const state = i < current ? 'done' : i === current ? 'now' : 'next';
            return (
              <li key={stage.label} className={`stage ${state}`}>
                <span className="stage-badge">{state === 'done' ? <Icon name="check" size={14} /> : i + 1}</span>
                <span className="stage-text">
                  <strong className="stage-label">{stage.label}</strong>{' '}
                  <span className="field-note">
                    {stage.detail}
                    {state === 'now' ? glueSeparators(' · en curso') : ''}
                  </span>
                </span>
              </li>
            );
          })}
        </ol>
      </section>

      {s.queueOn && <QueuePanel controller={controller} onOpened={onOpened} />}

      <section className="lanes-preview" aria-labelledby="lanes-head">
        <h2 id="lanes-head" className="label">
          PISTAS · se guardan al final
        </h2>
        <ul>
          {profileStems(s.activeModel).map((stem) => {
            const state = laneState(stages, current, stem);
            const info = stemInfo(stem);
            return (
              <li key={stem} className={state === 'active' ? 'lane-ghost active' : 'lane-ghost'}>
                <span className="swatch" style={{ ['--lane' as string]: info?.color }} />
                <span className="lane-name">{info?.label ?? stem}</span>
                <span className="lane-ghost-bar" />
                <span className="qs">{LANE_STATE_TEXT[state]}</span>
              </li>
            );
          })}
        </ul>
      </section>
    </div>
  );
}
