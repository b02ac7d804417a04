// SPDX-License-Identifier: MIT
// The Studio: plays the session's stems in step with a live mixer, draws the
// song's and every stem's waveform, edits the export range and muted regions,
// and saves mixes and cut stems.
import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
} from 'react';
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { timeText } from '../common/time';
import { analysisText } from '../domain/analysis';
import { baseName, shownFileName } from '../domain/media';
import { quickMixesFor } from '../domain/mixer';
import { findProfile } from '../domain/profiles';
import { stemInfo } from '../domain/stems';
import { Icon } from '../ui/icons';
import { useSongWaveform, useStemWaveforms } from './loaders';
import { shellSources, type StudioSources } from './sources';
import { StemPlayer } from './StemPlayer';
import {
  LaneTrimLayer,
  SongTrimLayer,
  TrimToolbar,
  trimFocusAfter,
  trimFocusLost,
  trimFocusOf,
  type Selection,
  type TrimFocus,
  type TrimTool,
  LANE_KEYS_HINT,
} from './TrimView';
import type { LaneMark } from './trim/laneKeys';
import { effectiveRange, formatTrimTime, hasCuts } from './trim/trim';
import {
  currentLane,
  laneAudible,
  laneChoiceText,
  laneLabel,
  lanesOf,
  laneStep,
  rangeSaid,
  regionCountText,
  studioKey,
  studioKeysText,
  targetFacts,
} from './view';
import { announce } from '../ui/announcer';
import { WaveformCanvas } from './WaveformCanvas';

const TRIM_ON_TEXT = 'Modo recorte activado.';
const TRIM_OFF_TEXT = 'Modo recorte desactivado.';

// What the Studio says of its keys, by topic: a newer state of one takes the
// place of an older one not said yet (announcer.ts).
const TRIM_TOPIC = 'studio-trim';
const RANGE_TOPIC = 'studio-range';
const PLAYBACK_TOPIC = 'studio-playback';
const LANE_CHOICE_TOPIC = 'studio-lane-choice';
const laneTopic = (id: string) => `studio-lane-${id}`;

const EXPORT_KIND_TEXT = {
  mix: 'Mezcla guardada',
  stem: 'Pista recortada guardada',
  stems: 'Stems para Traktor guardados',
} as const;

export interface StudioProps {
  controller: SeparationController;
  /** Media addresses and waveform peaks; the desktop shell's by default. */
  sources?: StudioSources;
  /**
   * Receives the trim bar's place for a failed export's message while the
   * bar holds the export notices (trim mode on a short window), and none
   * when it does not; the root shows the failure there.
   */
  onFailurePlace?: (place: HTMLElement | null) => void;
}

let defaultSources: StudioSources | null = null;

/** A window as short as the one on which trim mode hides the transport row (the stylesheet's 760px). */
const SHORT_WINDOW = '(max-height: 760px)';

function isShortWindow(): boolean {
  return globalThis.matchMedia?.(SHORT_WINDOW).matches ?? false;
}

function watchShortWindow(onChange: () => void): () => void {
  const query = globalThis.matchMedia?.(SHORT_WINDOW);
  query?.addEventListener('change', onChange);
  return () => query?.removeEventListener('change', onChange);
}

function shellDefault(): StudioSources {
  defaultSources ??= shellSources();
  return defaultSources;
}

/** The current time and the position slider: the parts of the transport that follow the playhead. */
function Playhead({ player, duration }: { player: StemPlayer; duration: number }) {
  const { currentTime } = useSyncExternalStore(player.subscribe, player.getState, player.getState);
  const shown = Math.min(currentTime, duration);
  return (
    <>
      <span className="time" data-testid="current-time">
        {timeText(shown)}
      </span>
      <input
        type="range"
        className="seek"
        aria-label="Posición de reproducción"
        min={0}
        max={duration}
        step={0.1}
        value={shown}
        aria-valuetext={timeText(shown)}
        disabled={duration === 0}
        onChange={(event) => player.seek(Number(event.target.value))}
      />
    </>
  );
}

export function Studio({ controller, sources: given, onFailurePlace }: StudioProps) {
  const s = useStore(controller);
  const sources = given ?? shellDefault();
  const [player] = useState(() => new StemPlayer((path) => sources.stem(path)));
  // Everything of the player but the time: the time goes to the few parts
  // that show it (the playhead, the time and the waveforms), so that the
  // Studio is not drawn again, lanes and all, four times a second while the
  // stems play.
  const p = useSyncExternalStore(player.subscribe, player.getFacts, player.getFacts);
  const [trimMode, setTrimMode] = useState(false);
  const [tool, setTool] = useState<TrimTool>('select');
  const [selection, setSelection] = useState<Selection | null>(null);
  const [laneMark, setLaneMark] = useState<LaneMark | null>(null);
  const shortWindow = useSyncExternalStore(watchShortWindow, isShortWindow, () => false);
  const trim = s.trim;
  const trimState = trim.state;

  // A new stems map starts the player over and clears the trim view.
  useEffect(() => {
    player.load(s.stems);
    setTrimMode(false);
    setSelection(null);
    return () => player.release();
  }, [player, s.stems]);

  useEffect(() => {
    player.setMix({ mixer: s.mixer, silences: trimState.silences, range: trimState.range });
  }, [player, s.mixer, trimState.silences, trimState.range]);

  const songWave = useSongWaveform(sources, s.inputPath);
  const stemWaves = useStemWaveforms(sources, s.stems);
  const lanes = useMemo(() => lanesOf(s.displayStems, s.stems), [s.displayStems, s.stems]);
  const duration = p.duration || songWave?.duration || 0;

  // Leaving trim mode takes away the trim bar, the tags and the handles, and
  // entering it on a short window hides the transport row and the quick
  // mixes: a focus that stood on one of them goes to "Recortar".
  const trimButton = useRef<HTMLButtonElement>(null);
  const focusBefore = useRef<Element | null>(null);
  const toggleTrim = () => {
    focusBefore.current = document.activeElement;
    setTrimMode((on) => !on);
    setTool('select');
    setSelection(null);
  };
  useEffect(() => {
    const was = focusBefore.current;
    focusBefore.current = null;
    if (was && (!was.isConnected || was.getClientRects().length === 0)) trimButton.current?.focus();
  }, [trimMode]);
  // A trim edit that takes away or disables the control in use (a region's
  // restore button, "Silenciar selección", "Deshacer", "Restablecer todo")
  // hands its focus on to the nearest control that still makes sense.
  const studio = useRef<HTMLDivElement>(null);
  const trimFocus = useRef<TrimFocus | null>(null);
  useLayoutEffect(() => {
    const last = trimFocus.current;
    if (!trimMode || !last || !trimFocusLost(last)) return;
    trimFocus.current = null;
    if (studio.current) trimFocusAfter(studio.current, last, trimButton.current)?.focus();
  }, [trimMode, trimState, selection, tool]);
  const silenceSelection = () => {
    if (!selection) return;
    trim.addSilence(selection.stem, { start: selection.start, end: selection.end });
    setSelection(null);
    // The selection goes from the lane without a word: what it became is said.
    const { start, end } = selection;
    announce(`${laneLabel(selection.stem, lanes.length)}: silenciado de ${formatTrimTime(start)} a ${formatTrimTime(end)}.`);
  };
  const toggleSolo = (id: string) => {
    const entry = s.mixer[id as keyof typeof s.mixer];
    const solo = !(entry?.solo ?? false);
    controller.setStemMixer(id, { solo, muted: false });
    return solo;
  };
  const toggleMute = (id: string) => {
    const entry = s.mixer[id as keyof typeof s.mixer];
    const muted = !(entry?.muted ?? false);
    controller.setStemMixer(id, { muted, solo: false });
    return muted;
  };

  // Play and pause asked for with Space are said once the player has moved
  // (a play once the stems sound, not while they are waited for).
  const playbackAsked = useRef(false);
  useEffect(() => {
    if (!playbackAsked.current || p.waiting) return;
    playbackAsked.current = false;
    announce(p.playing ? 'Reproduciendo.' : 'En pausa.', 'news', PLAYBACK_TOPIC);
  }, [p.playing, p.waiting]);
  // The lane M and S act on when the focus is in none: the one chosen last,
  // by its number or by the arrows in the lane list.
  const [chosen, setChosen] = useState(0);
  const chosenLane = useRef(0);
  chosenLane.current = chosen;
  // A new session starts at its first lane.
  useEffect(() => setChosen(0), [s.stems]);

  // Shortcuts, on the whole window while the Studio shows. What a key
  // changes is said: the control it changes may be far from the focus.
  const keyState = { trimMode, duration, lanes, selection, player, trim, toggleTrim, silenceSelection, toggleSolo, toggleMute };
  const keyRef = useRef(keyState);
  keyRef.current = keyState;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // A key pressed while a dialog is open is the dialog's (an Escape
      // that closes it leaves trim mode alone), even when the focus has
      // fallen out of it.
      if (document.querySelector('dialog[open]')) return;
      const k = keyRef.current;
      const action = studioKey(
        {
          key: event.key,
          code: event.code,
          repeat: event.repeat,
          altKey: event.altKey,
          ctrlKey: event.ctrlKey,
          metaKey: event.metaKey,
          shiftKey: event.shiftKey,
          ...targetFacts(event.target),
        },
        { trimMode: k.trimMode, duration: k.duration, lanes: k.lanes.length, hasSelection: k.selection !== null },
      );
      if (!action) return;
      // A key the Studio takes does nothing else: where the page is read by
      // its caret (a screen reader on), a letter left to the page would go
      // to wherever the caret stands.
      event.preventDefault();
      const rangeText = () => rangeSaid(k.trim.state.range, k.duration);
      switch (action.kind) {
        case 'undo': {
          const before = k.trim.editing;
          k.trim.undo();
          if (k.trim.editing !== before) announce('Cambio deshecho.');
          break;
        }
        case 'toggle':
          playbackAsked.current = true;
          k.player.toggle();
          break;
        case 'trim':
          k.toggleTrim();
          announce(k.trimMode ? TRIM_OFF_TEXT : TRIM_ON_TEXT, 'news', TRIM_TOPIC);
          break;
        case 'start':
          k.trim.setStart(k.player.getCurrentTime(), k.duration);
          announce(rangeText(), 'news', RANGE_TOPIC);
          break;
        case 'end':
          k.trim.setEnd(k.player.getCurrentTime(), k.duration);
          announce(rangeText(), 'news', RANGE_TOPIC);
          break;
        case 'silence':
          k.silenceSelection();
          break;
        case 'escape':
          if (k.selection) {
            setSelection(null);
            announce('Selección quitada.');
          } else {
            k.toggleTrim();
            announce(TRIM_OFF_TEXT, 'news', TRIM_TOPIC);
          }
          break;
        case 'solo':
        case 'isolate': {
          const lane = action.kind === 'solo' ? action.lane : currentLane(event.target, k.lanes, chosenLane.current);
          const id = k.lanes[lane - 1];
          if (!id) break;
          setChosen(lane);
          const solo = k.toggleSolo(id);
          announce(`${laneLabel(id, k.lanes.length)}: solo ${solo ? 'activado' : 'desactivado'}.`, 'news', laneTopic(id));
          break;
        }
        case 'mute': {
          const lane = currentLane(event.target, k.lanes, chosenLane.current);
          const id = k.lanes[lane - 1];
          if (!id) break;
          setChosen(lane);
          const muted = k.toggleMute(id);
          announce(`${laneLabel(id, k.lanes.length)}: ${muted ? 'silenciada' : 'sin silenciar'}.`, 'news', laneTopic(id));
          break;
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keyRef]);

  // The saved notice. In trim mode on a short window it stands in the trim
  // bar instead, in place of the bar's note, so that it takes no room from
  // the handles and the first lane. A failed export's message takes the same
  // place there (the root puts it in), and the note and an older saved
  // notice step aside while it shows.
  const lastExport = s.lastExport;
  const noticeInBar = trimMode && shortWindow;
  const failurePlace = noticeInBar ? onFailurePlace : undefined;
  const savedNotice = lastExport && (
    <>
      <Icon name="check" size={18} /> {EXPORT_KIND_TEXT[lastExport.kind]}: {baseName(lastExport.path)}{' '}
      <button
        type="button"
        className="text-button"
        aria-label={`Mostrar ${baseName(lastExport.path)} en la carpeta`}
        onClick={() => void controller.revealStem(lastExport.path)}
      >
        <Icon name="folder" size={16} /> Mostrar
      </button>
    </>
  );

  // The lane list is one place: the arrows choose a lane in it (said, as M
  // and S then act on it) and never take the focus or the page's caret out
  // of it, where a screen reader's keys would be its own again; Escape
  // leaves it for the transport, as Tab does for the lanes' controls. The
  // list's own controls take their keys themselves.
  const onLaneListKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Escape') {
      // In trim mode Escape is the trim view's first (clears the selection or leaves the mode).
      if (trimMode) return;
      event.preventDefault();
      document.querySelector<HTMLElement>('[data-focus-id="studio-play"]')?.focus();
      return;
    }
    const count = lanes.length;
    const at = Math.min(Math.max(chosen, 1), count);
    const to = laneStep(event.key, at, count);
    if (to === undefined) return;
    event.preventDefault();
    if (to === null || count === 0) return;
    setChosen(to);
    const id = lanes[to - 1];
    if (id) announce(laneChoiceText(id, to, lanes, s.mixer), 'news', LANE_CHOICE_TOPIC);
  };

  const profile = findProfile(s.resultModel);
  const analysis = analysisText(s.analysis);
  const rangeSet = trimState.range !== null;
  const seekTo = (fraction: number) => player.seek(fraction * p.duration);
  const laneCount = lanes.length;

  const rangeShown = trimState.range
    ? `${formatTrimTime(trimState.range.start)} → ${formatTrimTime(trimState.range.end)}`
    : '';
  const exportTitle = !s.canExportMix
    ? 'No hay ninguna pista audible para exportar'
    : rangeSet
      ? 'Guardar lo que suena ahora, solo entre Inicio y Fin y sin las regiones silenciadas'
      : 'Guardar lo que suena ahora en un solo archivo';

  return (
    <div ref={studio} className="studio" role="document" onFocus={(event) => (trimFocus.current = trimFocusOf(event.target))}>
      <header className="job-head">
        <span className="job-art">
          <Icon name="music" size={24} />
        </span>
        <div className="job-info">
          <h1 className="job-title" title={s.inputPath || undefined} tabIndex={-1}>
            {s.inputPath ? shownFileName(s.inputPath) : 'Sesión'}
          </h1>
          <p className="field-note">
            {laneCount} pistas · {profile.label} · {s.resultFormat.toUpperCase()}
          </p>
          {analysis && (
            <p className="job-analysis" title="Estimado automáticamente">
              {analysis}
            </p>
          )}
        </div>
        <div className="job-actions">
          <button
            ref={trimButton}
            type="button"
            className="button"
            aria-pressed={trimMode}
            disabled={duration === 0}
            title="Entrar o salir del modo recorte · tecla R"
            onClick={toggleTrim}
          >
            <Icon name="scissors" size={16} /> Recortar
          </button>
          {/* While an export runs the export buttons are unavailable but keep
              a keyboard focus that they have: the controller refuses a second
              export. Made anew with its description and with the range in
              its name: a screen reader keeps the name a button had when it
              first read it. */}
          <button
            key={`${exportTitle} ${rangeShown}`}
            data-focus-id="studio-export"
            type="button"
            className="button"
            disabled={!s.canExportMix}
            aria-disabled={s.exporting || undefined}
            title={exportTitle}
            onClick={() => void controller.exportMix(duration)}
          >
            <Icon name="download" size={16} />
            <span className="export-label">
              {s.exporting ? 'Exportando…' : 'Exportar mezcla'}
              {rangeShown && <small>{rangeShown}</small>}
            </span>
          </button>
          <button type="button" className="button" disabled={s.outputDir === ''} onClick={() => void controller.openOutput()}>
            <Icon name="folder" size={16} /> Abrir carpeta
          </button>
          <button type="button" className="button primary" onClick={controller.newSession}>
            <Icon name="plus" size={16} /> Nueva canción
          </button>
        </div>
      </header>

      {s.singTrack && (
        <p className="notice" role="status">
          <Icon name="check" size={18} /> Pista de acompañamiento (instrumental + coros) guardada: {baseName(s.singTrack)}{' '}
          <button
            type="button"
            className="text-button"
            aria-label={`Mostrar ${baseName(s.singTrack)} en la carpeta`}
            onClick={() => void controller.revealStem(s.singTrack ?? '')}
          >
            <Icon name="folder" size={16} /> Mostrar
          </button>
        </p>
      )}
      {lastExport && !noticeInBar && (
        <p className="notice mix-saved" role="status" data-announce="export-saved">
          {savedNotice}
        </p>
      )}

      <section className={trimMode ? 'panel transport-panel trimming' : 'panel transport-panel'} aria-label="Reproducción">
        <div className="master-wave">
          <WaveformCanvas
            data={songWave}
            playing={p.playing}
            clock={player}
            label="Onda de la canción original; haz clic para saltar a ese punto"
            onSeek={seekTo}
          />
          <SongTrimLayer trim={trim} duration={duration} trimMode={trimMode} />
        </div>
        <div className="transport">
          {/* Made anew with its name, so that a screen reader says "Pausar"
              once playback starts, "Cargando" while the stems are waited
              for (nothing sounds: a press stops the wait), and "Reproducir"
              once it stops. */}
          <button
            key={p.waiting ? 'wait' : p.playing ? 'pause' : 'play'}
            data-focus-id="studio-play"
            type="button"
            className="play-button"
            aria-label={p.waiting ? 'Cargando' : p.playing ? 'Pausar' : 'Reproducir'}
            aria-busy={p.waiting || undefined}
            title={p.waiting ? 'Cargando las pistas · Espacio para detener' : 'Reproducir / pausar · Espacio'}
            onClick={player.toggle}
          >
            {p.waiting ? <span className="play-spinner" aria-hidden="true" /> : <Icon name={p.playing ? 'pause' : 'play'} size={22} />}
          </button>
          <button type="button" className="round-button" aria-label="Volver al inicio" title="Volver al inicio" onClick={player.stop}>
            <Icon name="rewind" size={18} />
          </button>
          <Playhead player={player} duration={duration} />
          <span className="time subdued">{timeText(duration)}</span>
        </div>
        <div className="presets" role="group" aria-label="Mezclas rápidas">
          {quickMixesFor(lanes).map((mix) => (
            <button
              key={mix.id}
              type="button"
              className={s.activePreset === mix.id ? 'chip selected' : 'chip'}
              aria-pressed={s.activePreset === mix.id}
              onClick={() => controller.applyPreset(mix.id)}
            >
              {mix.label}
            </button>
          ))}
        </div>
        {p.error && (
          <p className="notice error" role="alert">
            {p.error}
          </p>
        )}
      </section>

      {trimMode && (
        <TrimToolbar
          trim={trim}
          duration={duration}
          tool={tool}
          onTool={setTool}
          selection={selection}
          selectionLabel={selection ? laneLabel(selection.stem, laneCount) : ''}
          onMarkStart={() => {
            trim.setStart(player.getCurrentTime(), duration);
            announce(rangeSaid(trim.state.range, duration));
          }}
          onMarkEnd={() => {
            trim.setEnd(player.getCurrentTime(), duration);
            announce(rangeSaid(trim.state.range, duration));
          }}
          onSilence={silenceSelection}
          onReset={() => {
            setSelection(null);
            trim.reset();
          }}
          onDone={toggleTrim}
          saved={noticeInBar ? savedNotice : null}
          failurePlace={failurePlace}
          failed={failurePlace !== undefined && s.exportFailed}
        />
      )}

      {/* The Studio's keys reach the page under Orca where the focus is on
          this list (studioKeysText): the screen's way in. */}
      <div
        className="lanes"
        role="list"
        aria-label="Pistas"
        aria-describedby="studio-keys"
        tabIndex={0}
        data-focus-entry=""
        onKeyDown={onLaneListKey}
      >
        <span id="studio-keys" hidden>
          {studioKeysText(laneCount, trimMode)}
        </span>
        {trimMode && (
          <span id="lane-keys-hint" hidden>
            {LANE_KEYS_HINT}
          </span>
        )}
        {lanes.map((id, index) => {
          const k = index + 1;
          const label = laneLabel(id, laneCount);
          const entry = s.mixer[id as keyof typeof s.mixer] ?? { muted: false, solo: false, volume: 1 };
          const audible = laneAudible(id, lanes, s.mixer);
          const colour = stemInfo(id)?.color ?? '#EDEEF0';
          const regions = trimState.silences[id] ?? [];
          const cuts = hasCuts(trimState, id);
          const pct = Math.round(entry.volume * 100);
          const summary = [
            ...(rangeSet
              ? [`${formatTrimTime(effectiveRange(trimState.range, duration).start)} → ${formatTrimTime(effectiveRange(trimState.range, duration).end)}`]
              : []),
            ...(regions.length > 0 ? [regionCountText(regions.length)] : []),
          ].join(', ');
          return (
            <div
              key={id}
              className={`${audible ? 'lane' : 'lane quiet'}${k === Math.max(chosen, 1) ? ' chosen' : ''}`}
              style={{ '--lane': colour, '--gain': `${pct}%` } as CSSProperties}
              data-stem={id}
              role="listitem"
              aria-label={label}
              tabIndex={-1}
            >
              <div className="lane-id">
                <span className="lane-key">{k}</span>
                <span className="swatch" aria-hidden="true" />
                <div>
                  <div className="lane-name">{label}</div>
                  <div className="lane-detail">
                    {audible ? 'En la mezcla' : 'Silenciada'}
                    {audible && regions.length > 0 && (
                      <span className="lane-cuts"> · {regionCountText(regions.length)}</span>
                    )}
                  </div>
                </div>
              </div>
              <button
                type="button"
                className="switch mute"
                aria-label={`Silenciar ${label}`}
                title="Silenciar"
                aria-pressed={entry.muted}
                onClick={() => controller.setStemMixer(id, { muted: !entry.muted, solo: false })}
              >
                M
              </button>
              <button
                type="button"
                className="switch solo"
                aria-label={`Solo ${label}`}
                title={`Escuchar solo esta pista · tecla ${k}`}
                aria-pressed={entry.solo}
                onClick={() => controller.setStemMixer(id, { solo: !entry.solo, muted: false })}
              >
                S
              </button>
              <div className="lane-wave">
                <WaveformCanvas
                  data={stemWaves[id] ?? null}
                  playing={p.playing}
                  clock={player}
                  colour={colour}
                  dimmed={!audible}
                  label={`Onda de ${label}; haz clic para saltar a ese punto`}
                  onSeek={seekTo}
                />
                <LaneTrimLayer
                  stem={id}
                  label={label}
                  trim={trim}
                  duration={duration}
                  trimMode={trimMode}
                  tool={tool}
                  selection={selection}
                  onSelect={setSelection}
                  player={player}
                  mark={laneMark}
                  onMark={setLaneMark}
                />
              </div>
              <input
                type="range"
                className="lane-gain"
                min={0}
                max={1}
                step={0.01}
                value={entry.volume}
                aria-label={`Nivel de ${label}`}
                aria-valuetext={`${pct} por ciento`}
                onChange={(event) => controller.setStemMixer(id, { volume: Number(event.target.value) })}
              />
              <span className="lane-detail lane-level" aria-hidden="true">
                {pct}
              </span>
              {cuts ? (
                // A new button with the new name and description (the focus
                // goes along), so that a screen reader never says an old one.
                <button
                  key={`cut-${summary}`}
                  data-focus-id={`lane-file-${id}`}
                  type="button"
                  className="square-button"
                  aria-label={`Descargar ${label} con los cortes aplicados`}
                  title={`Descargar ${label} con los cortes aplicados (${summary})`}
                  disabled={s.outputDir === ''}
                  aria-disabled={s.exporting || undefined}
                  onClick={() => void controller.exportStem(id, label, duration)}
                >
                  <Icon name="download" size={18} />
                  <span className="cut-badge" aria-hidden="true">
                    <Icon name="scissors" size={11} />
                  </span>
                </button>
              ) : (
                <button
                  key="plain"
                  data-focus-id={`lane-file-${id}`}
                  type="button"
                  className="square-button"
                  aria-label={`Mostrar ${label} en la carpeta`}
                  title="Mostrar el archivo en la carpeta"
                  onClick={() => void controller.revealStem(s.stems[id] ?? '')}
                >
                  <Icon name="download" size={18} />
                </button>
              )}
            </div>
          );
        })}
      </div>

      <p className="shortcuts">
        {trimMode ? (
          <>
            <span>
              <kbd>Espacio</kbd> reproducir
            </span>
            <span className="new">
              <kbd>R</kbd> entra y sale del modo recorte
            </span>
            <span className="new">
              <kbd>Supr</kbd> silencia la selección
            </span>
            <span className="new">
              <kbd>I</kbd> / <kbd>O</kbd> marcan inicio y fin
            </span>
            <span className="new">
              <kbd>Ctrl</kbd>+<kbd>Z</kbd> deshace
            </span>
            <span className="new">
              <kbd>Esc</kbd> sale del modo
            </span>
          </>
        ) : (
          <>
            <span>
              <kbd>Espacio</kbd> reproducir
            </span>
            <span>
              <kbd>1</kbd>–<kbd>{laneCount}</kbd> solo de pista
            </span>
            <span>M silencia · S aísla</span>
            <span>
              <kbd>R</kbd> recortar
            </span>
            <span>Clic en una onda para saltar</span>
          </>
        )}
      </p>
    </div>
  );
}
