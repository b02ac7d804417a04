// SPDX-License-Identifier: MIT
// The Separate screen: one song, several songs or a folder, the separation
// type, format, destination and advanced options, and the start button.
import { useEffect, useRef, useState } from 'react';
import type { OutputFormat } from '../bridge/ipc';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { historyKind, recentSessions } from '../domain/analysis';
import { baseName, fileTypeLabel, shownFileName, shownName } from '../domain/media';
import {
  GOAL_IDS,
  GOAL_TABLE,
  QUALITY_LEVELS,
  goalLine,
  goalOf,
  isGoalId,
  retarget,
  trackCountCaps,
  type GoalId,
  type QualityId,
} from '../domain/profiles';
import { engineReady, hasGpu, unavailableReason, type ProcessingChoice } from '../domain/tools';
import { mixSummary } from '../queue/queue';
import { TYPE_ICONS } from '../ui/iconNames';
import { Icon } from '../ui/icons';
import { onRadioKeys, tabStopOf } from '../ui/radioGroup';
import { QueuePanel } from './QueuePanel';
import { SINGLE_MODE_NOTE, layoutOf, qualityChoice, startLabel, statusLine } from './separateText';
import { Segmented, type SegmentOption } from './Segmented';

const FORMAT_OPTIONS: readonly SegmentOption<OutputFormat>[] = [
  { id: 'flac', name: 'FLAC', title: 'Sin pérdida' },
  { id: 'wav', name: 'WAV', title: 'Sin comprimir' },
  { id: 'mp3', name: 'MP3', title: '320 kbps, con pérdida' },
];

interface Props {
  controller: SeparationController;
  onOpened: () => void;
  focusJobId?: string | null;
  onFocusHandled?: () => void;
}

export function SeparateScreen({ controller, onOpened, focusJobId, onFocusHandled }: Props) {
  const s = useStore(controller);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  // Once per showing; the ref also holds through the development double run of effects.
  const historyAsked = useRef(false);
  useEffect(() => {
    if (historyAsked.current) return;
    historyAsked.current = true;
    void controller.loadHistory();
  }, [controller]);

  const layout = layoutOf(s);
  const ready = engineReady(s.tools);
  const requirement = (profile: string): string | null => (ready ? unavailableReason(profile, s.tools) : null);
  const showOptions = layout !== 'queue' || (!s.running && s.pendingCount > 0);
  const quality = qualityChoice(s, layout);
  const current = goalOf(s.model).goal;
  const recent = layout === 'single' ? recentSessions(s.history) : [];
  const outside = !s.desktop;
  const reasons = GOAL_TABLE.map((goal) => requirement(retarget(s.model, goal.id)));
  const typeStop = tabStopOf(GOAL_TABLE.map((goal, i) => ({ checked: goal.id === current, disabled: s.running || reasons[i] !== null })));

  const dropZone = (append: boolean, disabled: boolean) => (
    <button
      type="button"
      className={s.isDragging ? 'upload hot' : 'upload'}
      aria-label="Subir canción"
      disabled={disabled}
      onClick={() => void controller.pickFile(append)}
    >
      <span className="upload-icon">
        <Icon name="upload" size={28} />
      </span>
      {s.isDragging ? (
        <strong>Suelta tu canción aquí</strong>
      ) : (
        <>
          <strong>Sube una canción</strong>
          <span className="field-note">Arrastra un archivo de audio o vídeo, o haz clic para elegirlo</span>
        </>
      )}
    </button>
  );

  const folderButton = (disabled: boolean) => (
    <button type="button" className="button" disabled={disabled} onClick={() => void controller.pickFolder()}>
      <Icon name="folder" size={18} />
      Elegir carpeta
    </button>
  );

  return (
    <div className="home" role="document" data-focus-entry="">
      {/* The screen's title for assistive technology; on screen the rail names it. */}
      <h1 className="sr-only">Separar</h1>
      {layout === 'queue' && (
        <>
          {dropZone(true, outside)}
          {folderButton(outside)}
        </>
      )}

      {layout === 'multi' && (
        <section className="home-files" aria-labelledby="files-head">
          <div className="files-head">
            <div>
              <h2 id="files-head" tabIndex={-1}>
                {s.queue.length} canciones seleccionadas
              </h2>
              <p className="field-note">Cada canción puede tener su propio tipo de separación.</p>
            </div>
            <button type="button" className="text-button" disabled={s.running} onClick={controller.clearQueue}>
              Vaciar
            </button>
            <button type="button" className="button compact" disabled={s.running || outside} onClick={() => void controller.pickFile(true)}>
              + Añadir más
            </button>
          </div>
          <div className="apply-all" role="group" aria-labelledby="apply-all-label">
            <span id="apply-all-label" className="label apply-label">
              Aplicar a todas
            </span>
            <div className="type-mini">
              {GOAL_TABLE.map((goal, index) => {
                const reason = reasons[index] ?? null;
                return (
                  // Made anew with its description (a screen reader keeps the first it read).
                  <button
                    key={`${goal.id}-${reason ?? ''}`}
                    data-focus-id={`apply-goal-${goal.id}`}
                    type="button"
                    className="type-mini-card"
                    disabled={s.running || reason !== null}
                    title={reason ?? undefined}
                    onClick={() => controller.chooseGoal(goal.id)}
                  >
                    <TypeIcons goal={goal.id} size={13} />
                    <span className="np">{trackCountCaps(goal.id)}</span>
                    <span>{goal.name}</span>
                  </button>
                );
              })}
            </div>
          </div>
          <ul className="song-rows" data-focus-list="" data-focus-heading="files-head">
            {s.queue.map((item) => {
              const name = shownFileName(item.path);
              const own = goalOf(item.model).goal;
              return (
                <li key={item.path} className="song-row">
                  <Icon name="music" size={18} />
                  <span className="song-name" title={item.path}>
                    {name}
                  </span>
                  <span className="song-type">{fileTypeLabel(item.path)}</span>
                  <select
                    aria-label={`Tipo de separación de ${name}`}
                    value={own}
                    onChange={(event) => {
                      const goal = Number(event.target.value);
                      if (isGoalId(goal)) controller.chooseItemGoal(item.path, goal);
                    }}
                  >
                    {GOAL_IDS.map((goal) => (
                      <option key={goal} value={goal} disabled={goal !== own && requirement(retarget(item.model, goal)) !== null}>
                        {goalLine(goal)}
                      </option>
                    ))}
                  </select>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`Quitar ${name}`}
                    title={`Quitar ${name}`}
                    disabled={s.running}
                    onClick={() => controller.removeQueued(item.path)}
                  >
                    <Icon name="close" size={16} />
                  </button>
                </li>
              );
            })}
          </ul>
          <p className="field-note">Resumen: {mixSummary(s.queue)}</p>
        </section>
      )}

      {layout === 'single' && (
        <>
          {s.inputPath !== '' ? (
            <div className="upload filled">
              <span className="upload-icon">
                <Icon name="music" size={28} />
              </span>
              <span className="upload-name" title={s.inputPath}>
                {shownFileName(s.inputPath)}
              </span>
              <span className="field-note">{fileTypeLabel(s.inputPath) || 'Canción lista para separar'}</span>
              <button type="button" className="text-button" disabled={s.running || outside} onClick={() => void controller.pickFile()}>
                Cambiar archivo
              </button>
            </div>
          ) : (
            dropZone(false, s.running || outside)
          )}
          {folderButton(s.running || outside)}
          <div className="types" role="radiogroup" aria-label="Tipo de separación" onKeyDown={onRadioKeys}>
            {GOAL_TABLE.map((goal, index) => {
              const reason = reasons[index] ?? null;
              const on = goal.id === current;
              return (
                // Made anew with its description (a screen reader keeps the first it read).
                <button
                  key={`${goal.id}-${reason ?? ''}`}
                  data-focus-id={`goal-${goal.id}`}
                  type="button"
                  role="radio"
                  aria-checked={on}
                  tabIndex={index === typeStop ? 0 : -1}
                  className={on ? 'type-card on' : 'type-card'}
                  disabled={s.running || reason !== null}
                  title={reason ?? goal.detail}
                  onClick={() => controller.chooseGoal(goal.id)}
                >
                  <TypeIcons goal={goal.id} size={18} />
                  <span className="np">{trackCountCaps(goal.id)}</span>
                  <strong>{goal.name}</strong>
                </button>
              );
            })}
          </div>
          <p className={requirement(s.model) ? 'field-note warn' : 'field-note'}>
            {requirement(s.model) ?? GOAL_TABLE.find((goal) => goal.id === current)?.detail}
          </p>
        </>
      )}

      {showOptions && (
        <section className="options" aria-label="Opciones">
          <div className="output-row">
            <div>
              <span className="label">FORMATO DE SALIDA</span>
              <Segmented label="Formato" selected={s.format} options={FORMAT_OPTIONS} disabled={s.running} onChange={controller.setFormat} />
            </div>
            <div>
              <div className="folder-head">
                <span className="label">CARPETA DE DESTINO</span>
                {s.saveDir !== '' && (
                  <>
                    {' '}
                    <button type="button" className="text-button" disabled={s.running} onClick={controller.clearSaveDir}>
                      Restablecer
                    </button>
                  </>
                )}
              </div>
              <button
                type="button"
                className="folder"
                disabled={s.running || outside}
                title={s.saveDir || 'Carpeta de trabajos de la aplicación'}
                onClick={() => void controller.pickSaveDir()}
              >
                <Icon name="folder" size={16} />
                <span className="folder-name">{s.saveDir !== '' ? baseName(s.saveDir) : 'Carpeta de la aplicación'}</span>
                <span className="accent">Cambiar</span>
              </button>
            </div>
          </div>
          {/* Made anew with each name, so that a screen reader says the
              name it has now ("Separar 3 canciones") under the focus. */}
          <button
            key={startLabel(s, layout)}
            data-focus-id="separate-start"
            type="button"
            className="cta"
            disabled={!s.canStart}
            onClick={() => void controller.start()}
          >
            {startLabel(s, layout)}
          </button>
          <p className="field-note" role="status">
            {statusLine(s, layout)}
          </p>
          <details className="adv" open={advancedOpen} onToggle={(event) => setAdvancedOpen(event.currentTarget.open)}>
            {/* A button that tells whether it is open: WebKitGTK gives a
                summary neither role nor state, and tells a change of it
                only of the details element, which Orca does not read.
                Made anew as it opens and closes (the focus goes along), so
                that Orca says it with its new state. */}
            <summary key={String(advancedOpen)} data-focus-id="advanced-options" role="button" aria-expanded={advancedOpen}>
              Opciones avanzadas
            </summary>
            <span className="label">MODO DE PROCESAMIENTO</span>
            <Segmented<ProcessingChoice>
              label="Modo de procesamiento"
              selected={s.processing}
              disabled={s.running}
              options={[
                { id: 'auto', name: 'Automático' },
                hasGpu(s.tools)
                  ? { id: 'gpu', name: 'GPU' }
                  : { id: 'gpu', name: 'GPU', disabled: true, title: 'No se ha detectado una tarjeta gráfica compatible' },
                { id: 'cpu', name: 'CPU' },
              ]}
              onChange={controller.setProcessing}
            />
            <span className="label">CALIDAD</span>
            {quality.shown ? (
              <Segmented<QualityId>
                label="Calidad"
                selected={quality.selected}
                disabled={s.running}
                options={QUALITY_LEVELS.map((level) => ({ id: level.id, name: level.name, title: level.detail }))}
                onChange={controller.chooseQuality}
              />
            ) : (
              <p className="adv-note">{SINGLE_MODE_NOTE}</p>
            )}
          </details>
        </section>
      )}

      {(layout === 'queue' || s.aiJobs.length > 0) && (
        <QueuePanel
          controller={controller}
          onOpened={onOpened}
          onWatch={layout === 'queue' ? () => controller.watchProgress(true) : undefined}
          focusJobId={focusJobId}
          onFocusHandled={onFocusHandled}
        />
      )}

      {recent.length > 0 && (
        <section className="recent" aria-labelledby="recent-head">
          <h2 id="recent-head" className="label">
            RECIENTES
          </h2>
          {recent.map((entry) => (
            <button
              key={entry.dir}
              type="button"
              className="recent-card"
              title="Abrir en el estudio"
              disabled={s.running}
              onClick={async () => {
                if (await controller.openJob(entry.dir)) onOpened();
              }}
            >
              <strong>{shownName(entry.songName)}</strong>
              <span className="field-note">{historyKind(entry)}</span>
            </button>
          ))}
        </section>
      )}
    </div>
  );
}

function TypeIcons({ goal, size }: { goal: GoalId; size: number }) {
  return (
    <span className="type-icons">
      {TYPE_ICONS[goal].map((name, i) => (
        <Icon key={`${name}-${i}`} name={name} size={size} />
      ))}
    </span>
  );
}
