// SPDX-License-Identifier: MIT
// Follows one running separation stage by stage, with its clock and the lanes
// that will be saved at the end.
import { useEffect, useState, type ReactNode } from 'react';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { glueSeparators } from '../common/messages';
import { elapsedText, monotonicNow } from '../common/time';
import { shownFileName } from '../domain/media';
import { findProfile, profileStems } from '../domain/profiles';
import { stemInfo } from '../domain/stems';
import { stageIndex, stagesFor, type Stage } from '../progress/stages';
import { positionText, queuePosition } from '../queue/queue';
import { Icon } from '../ui/icons';
import { LANE_STATE_TEXT, SILENCE_NOTE_SECONDS, laneState, silenceSuffix, type LaneState } from './processing';
import { QueuePanel } from './QueuePanel';

const CLOCK_MS = 1000;
const CANCELLING_TITLE = 'Deteniendo la separación';

/**
 * Shows `children` in the room of the largest of `keep` as well: every layer
 * lies in one grid cell and only the first is seen, so the box is as tall as
 * the tallest at any width. The processing screen keeps in this way the room
 * of every song of its queue: when the next song has more stages, or a title
 * wraps, nothing moves the queue rows under the user's pointer.
 */
function Room({ keep, children }: { keep: readonly ReactNode[]; children: ReactNode }) {
  return (
    <div className="room">
      {children}
      {keep.map((layer, i) => (
        <div key={i} className="room-keep" aria-hidden="true">
          {layer}
        </div>
      ))}
    </div>
  );
}

/** A kept layer's text: drawn by the style sheet, so it takes its room and is
 * no text of the page that a search or a reader could find twice. */
function Kept({ text }: { text: string | number }) {
  return <span className="kept-text" data-text={text} />;
}

function KeptLine({ className, text }: { className: string; text: string }) {
  return (
    <p className={className}>
      <Kept text={text} />
    </p>
  );
}

type StageState = 'done' | 'now' | 'next';

/** The stage list; `kept` draws it as room, every detail at its longest. */
function StageList({ stages, current, kept = false }: { stages: readonly Stage[]; current: number; kept?: boolean }) {
  return (
    <ol className="stage-list">
      {stages.map((stage, i) => {
        const state: StageState = kept || i === current ? 'now' : i < current ? 'done' : 'next';
        const detail = stage.detail + (state === 'now' ? glueSeparators(' · en curso') : '');
        return (
          <li key={stage.label} className={`stage ${state}`}>
            <span className="stage-badge">
              {kept ? <Kept text={i + 1} /> : state === 'done' ? <Icon name="check" size={14} /> : i + 1}
            </span>
            <span className="stage-text">
              <strong className="stage-label">{kept ? <Kept text={stage.label} /> : stage.label}</strong>{' '}
              <span className="field-note">{kept ? <Kept text={detail} /> : detail}</span>
            </span>
          </li>
        );
      })}
    </ol>
  );
}

/** The lane preview; `kept` draws it as room. */
function Lanes({ profile, state }: { profile: string; state: ((stem: string) => LaneState) | null }) {
  return (
    <ul>
      {profileStems(profile).map((stem) => {
        const shown = state?.(stem) ?? 'waiting';
        const info = stemInfo(stem);
        const name = info?.label ?? stem;
        return (
          <li key={stem} className={shown === 'active' ? 'lane-ghost active' : 'lane-ghost'}>
            <span className="swatch" style={{ ['--lane' as string]: info?.color }} />
            <span className="lane-name">{state ? name : <Kept text={name} />}</span>
            <span className="lane-ghost-bar" />
            <span className="qs">{state ? LANE_STATE_TEXT[shown] : <Kept text={LANE_STATE_TEXT[shown]} />}</span>
          </li>
        );
      })}
    </ul>
  );
}

interface Props {
  controller: SeparationController;
  onOpened: () => void;
}

export function ProcessingScreen({ controller, onOpened }: Props) {
  const s = useStore(controller);
  const [now, setNow] = useState(monotonicNow);
  const [newsAt, setNewsAt] = useState(monotonicNow);

  useEffect(() => {
    const timer = setInterval(() => setNow(monotonicNow()), CLOCK_MS);
    return () => clearInterval(timer);
  }, []);
  // Every event of the job restarts the count, the same one repeated too: a
  // worker deep in one long pass sends nothing new for minutes, and it is
  // not silent.
  useEffect(() => {
    setNewsAt(monotonicNow());
  }, [s.statusText, s.pct, s.stage, s.heardAt]);

  const stages = stagesFor(s.activeModel);
  const current = stageIndex(stages, s.stage, s.pct);
  const silence = Math.max(0, Math.round((now - newsAt) / 1000));
  const pct = Math.round(Math.min(100, Math.max(0, s.pct)));
  const jobLine = (profile: string, position: string | null) =>
    [...(position === null ? [] : [position]), findProfile(profile).label, s.format.toUpperCase()].join(' · ');
  const line = jobLine(s.activeModel, s.queueOn ? positionText(queuePosition(s.queue)) : null);

  // What every song of the queue would show, kept as room (see Room).
  const songs = s.queueOn ? s.queue : [];
  const profiles = [...new Set([s.activeModel, ...songs.map((item) => item.model)])];
  const lastPosition = songs.length > 0 ? positionText({ current: songs.length, total: songs.length }) : null;
  const titles = [CANCELLING_TITLE, ...profiles.flatMap((profile) => stagesFor(profile).map((stage) => stage.label))];

  return (
    <div className="processing" role="document">
      <header className="job-head">
        <span className="job-art">
          <Icon name="music" size={24} />
        </span>
        <div className="job-info">
          <Room keep={songs.map((item) => <KeptLine className="job-title" text={shownFileName(item.path)} />)}>
            <h1 className="job-title" title={s.jobPath} tabIndex={-1} data-focus-entry="">
              {shownFileName(s.jobPath)}
            </h1>
          </Room>
          <Room keep={profiles.map((profile) => <KeptLine className="field-note" text={jobLine(profile, lastPosition)} />)}>
            <p className="field-note">{line}</p>
          </Room>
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
        <Room keep={titles.map((title) => <KeptLine className="stage-title" text={title} />)}>
          <h2 className="stage-title">{s.cancelling ? CANCELLING_TITLE : stages[current]?.label}</h2>
        </Room>
        {/* One line, so that a long message does not push the rows below. */}
        <p className="status-line">
          <span className={silence < SILENCE_NOTE_SECONDS ? 'pulse alive' : 'pulse'} aria-hidden="true" />
          <span className="status-text" data-testid="processing-status">
            <span className="status-message" title={s.statusText}>
              {s.statusText}
            </span>
            {/* Bare text beside the message, not a box of its own: its
                separator follows the message on the line, space included. */}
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
        <Room keep={profiles.map((profile) => <StageList stages={stagesFor(profile)} current={0} kept />)}>
          <StageList stages={stages} current={current} />
        </Room>
      </section>

      {s.queueOn && <QueuePanel controller={controller} onOpened={onOpened} />}

      <section className="lanes-preview" aria-labelledby="lanes-head">
        <h2 id="lanes-head" className="label">
          PISTAS · se guardan al final
        </h2>
        {/* A song's own lanes are always as many; those of the others make room. */}
        <Room keep={profiles.filter((p) => p !== s.activeModel).map((profile) => <Lanes profile={profile} state={null} />)}>
          <Lanes profile={s.activeModel} state={(stem) => laneState(stages, current, stem)} />
        </Room>
      </section>
    </div>
  );
}
