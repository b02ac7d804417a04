// SPDX-License-Identifier: MIT
// The trim mode over the waveforms: range handles and ticks on the song,
// drawn selections and muted regions on the lanes, and the toolbar.
import { useCallback, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode, type Ref } from 'react';
import type { Span } from '../bridge/ipc';
import { timeText } from '../common/time';
import { Icon } from '../ui/icons';
import type { TrimEditor } from './trim/TrimEditor';
import { effectiveRange, formatTrimTime, hasCuts, rangeLength } from './trim/trim';
import {
  committedTime,
  liveSelection,
  percent,
  pointerTime,
  rangeLabelPlaces,
  rangeSaid,
  releasedSelection,
  tagPlaces,
  tickLabelTimes,
  tickTimes,
  widthPercent,
  type DragStart,
  type RangeLabelPlaces,
} from './view';
import { laneKey, laneValueText, markLane, type LaneMark } from './trim/laneKeys';
import { announce } from '../ui/announcer';
import { useFreshField } from '../ui/freshField';
import { playheadX } from './waveform';

export type TrimTool = 'skip' | 'select';

export interface Selection extends Span {
  stem: string;
}

/**
 * A label at a point of the bar moves left by the same fraction of its own
 * width, so the labels at both ends stay inside the bar.
 */
function alongBar(time: number, duration: number): string {
  return `translateX(-${percent(time, duration)})`;
}

function Shade({ range, duration }: { range: Span | null; duration: number }) {
  if (!range || duration <= 0) return null;
  return (
    <>
      {range.start > 0 && <span className="trim-scrim" style={{ left: 0, width: percent(range.start, duration) }} />}
      {range.end < duration && (
        <span className="trim-scrim" style={{ left: percent(range.end, duration), right: 0 }} />
      )}
    </>
  );
}

/** A handle's value: the range's start or end, or the whole song's. */
function handleValue(which: 'start' | 'end', range: Span | null, duration: number): number {
  return which === 'start' ? (range?.start ?? 0) : (range?.end ?? duration);
}

interface HandleProps {
  which: 'start' | 'end';
  trim: TrimEditor;
  duration: number;
  /** The label's place over the bar once both labels are measured; until then it leans over its handle. */
  place: { left: number; x: number; raised: boolean } | null;
  pillRef: Ref<HTMLSpanElement>;
}

function RangeHandle({ which, trim, duration, place, pillRef }: HandleProps) {
  const range = trim.state.range;
  const value = handleValue(which, range, duration);
  const label = which === 'start' ? 'Inicio' : 'Fin';
  const offset = useRef<number | null>(null);
  // Once the pointer has moved the handle, the Studio's keys (Space, I, O,
  // Escape, Ctrl+Z) reach the Studio from it; the handle keeps the arrows.
  // Reached from the keyboard it is a slider like any other.
  const [pointerUsed, setPointerUsed] = useState(false);
  const move = (time: number) =>
    which === 'start' ? trim.setStart(time, duration, true) : trim.setEnd(time, duration, true);
  const timeAt = (event: PointerEvent<HTMLElement>) => {
    const box = (event.currentTarget.closest('.trim-layer') ?? event.currentTarget).getBoundingClientRect();
    return pointerTime(event.clientX, box.left, box.width, duration);
  };
  const end = () => {
    if (offset.current === null) return;
    offset.current = null;
    trim.settle();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    // Space means nothing to a slider; it neither plays nor scrolls the page.
    if (event.code === 'Space') {
      if (!pointerUsed) event.preventDefault();
      return;
    }
    const step = event.shiftKey ? 1 : 0.1;
    const delta =
      event.key === 'ArrowRight' || event.key === 'ArrowUp' ? step : event.key === 'ArrowLeft' || event.key === 'ArrowDown' ? -step : 0;
    if (delta === 0) return;
    event.preventDefault();
    move(value + delta);
  };
  return (
    <div
      className="trim-handle"
      style={{ left: percent(value, duration), pointerEvents: 'auto' }}
      role="slider"
      tabIndex={0}
      aria-label={`${label} de la exportación`}
      aria-valuemin={0}
      aria-valuemax={duration}
      aria-valuenow={Number(value.toFixed(2))}
      aria-valuetext={formatTrimTime(value)}
      data-studio-keys={pointerUsed ? '' : undefined}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.currentTarget.setPointerCapture(event.pointerId);
        offset.current = value - timeAt(event);
        setPointerUsed(true);
      }}
      onPointerMove={(event) => {
        if (offset.current !== null) move(timeAt(event) + offset.current);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onBlur={() => {
        end();
        setPointerUsed(false);
      }}
      onKeyDown={onKeyDown}
      onKeyUp={() => trim.settle()}
    >
      <span
        ref={pillRef}
        className={place?.raised ? 'trim-pill raised' : 'trim-pill'}
        style={{ transform: place ? `translateX(${place.left - place.x}px)` : alongBar(value, duration) }}
      >
        {label} {formatTrimTime(value)}
      </span>
    </div>
  );
}

/** Widths, in px, that place the song layer's labels. */
interface SongMeasure {
  bar: number;
  tick: number;
  start: number;
  end: number;
}

function sameMeasure(a: SongMeasure | null, b: SongMeasure): boolean {
  return a !== null && a.bar === b.bar && a.tick === b.tick && a.start === b.start && a.end === b.end;
}

// Layout widths in whole pixels: they ignore the labels' own shifts, so a
// placement never feeds back into the next measure.
const widthOf = (element: HTMLElement | null) => element?.offsetWidth ?? 0;

export function SongTrimLayer({ trim, duration, trimMode }: { trim: TrimEditor; duration: number; trimMode: boolean }) {
  const layer = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const startPill = useRef<HTMLSpanElement>(null);
  const endPill = useRef<HTMLSpanElement>(null);
  const [measure, setMeasure] = useState<SongMeasure | null>(null);
  const shown = trimMode && duration > 0;

  // Labels are placed from their drawn widths: measured once the labels show,
  // before the first paint, and again only when a box changes size (the
  // window, a web font arriving, a dragged handle's label growing a digit).
  // A render while playing or dragging reads no layout.
  const remeasure = useCallback(() => {
    const next = {
      bar: widthOf(layer.current),
      tick: widthOf(probe.current),
      start: widthOf(startPill.current),
      end: widthOf(endPill.current),
    };
    setMeasure((previous) => (sameMeasure(previous, next) ? previous : next));
  }, []);
  useLayoutEffect(() => {
    if (!shown) return undefined;
    remeasure();
    const observer = new ResizeObserver(remeasure);
    for (const element of [layer.current, probe.current, startPill.current, endPill.current]) {
      if (element) observer.observe(element, { box: 'border-box' });
    }
    return () => observer.disconnect();
  }, [shown, remeasure]);

  const ticks = tickTimes(duration);
  const widest = timeText(ticks[ticks.length - 1] ?? 0);
  const bar = measure?.bar ?? 0;
  // Until the probe is measured a label counts as 7 px a character; the
  // measure follows before the first paint.
  const labels = tickLabelTimes(duration, bar, measure?.tick || widest.length * 7);
  const range = trim.state.range;
  const x = (which: 'start' | 'end') => playheadX(handleValue(which, range, duration), duration, bar);
  const places: RangeLabelPlaces | null =
    measure && bar > 0 && measure.start > 0 && measure.end > 0 ? rangeLabelPlaces(bar, x('start'), measure.start, x('end'), measure.end) : null;

  return (
    <div ref={layer} className="trim-layer" style={{ pointerEvents: 'none' }}>
      <Shade range={range} duration={duration} />
      {shown && (
        <>
          <div className="trim-ticks" aria-hidden="true" data-testid="trim-ticks">
            {labels.map((t) => (
              <span key={t} style={{ left: percent(t, duration), transform: alongBar(t, duration) }}>
                {timeText(t)}
              </span>
            ))}
          </div>
          <div className="trim-ticks trim-ticks-probe" aria-hidden="true">
            <span ref={probe}>{widest}</span>
          </div>
          <RangeHandle
            which="start"
            trim={trim}
            duration={duration}
            pillRef={startPill}
            place={places && { left: places.start, x: x('start'), raised: false }}
          />
          <RangeHandle
            which="end"
            trim={trim}
            duration={duration}
            pillRef={endPill}
            place={places && { left: places.end, x: x('end'), raised: places.stacked }}
          />
        </>
      )}
    </div>
  );
}

/** Widths, in px, that place a lane's region tags. */
interface TagMeasures {
  bar: number;
  height: number;
  tag: number;
  /** Per region: the whole tag, and its text. */
  full: number[];
  text: number[];
}

function sameMeasures(a: TagMeasures | null, b: TagMeasures): boolean {
  const same = (x: readonly number[], y: readonly number[]) => x.length === y.length && x.every((v, i) => v === y[i]);
  return a !== null && a.bar === b.bar && a.height === b.height && a.tag === b.tag && same(a.full, b.full) && same(a.text, b.text);
}

/** What a tag keeps of its text when it gives the rest up: room for an ellipsis. */
const TAG_TEXT_STUB_PX = 12;

/** Least room between two rows of tags, in px. */
const TAG_ROW_GAP_PX = 4;

interface TagsProps {
  stem: string;
  label: string;
  trim: TrimEditor;
  duration: number;
  regions: readonly Span[];
}

/**
 * The tags of a lane's muted regions, each with its remove button. Tags
 * never cover each other: close regions put their tags on rows over and
 * under each other, and where a row has no room for them all whole, they
 * give up their text (kept in the tooltip) before their remove buttons.
 * Placed from widths measured on hidden copies of the tags, before the first
 * paint and again when a size changes.
 */
function RegionTags({ stem, label, trim, duration, regions }: TagsProps) {
  const box = useRef<HTMLDivElement>(null);
  const probes = useRef<HTMLDivElement>(null);
  const [measures, setMeasures] = useState<TagMeasures | null>(null);
  const remeasure = useCallback(() => {
    const layer = box.current?.parentElement;
    const copies = [...(probes.current?.children ?? [])] as HTMLElement[];
    if (!layer) return;
    const next = {
      bar: layer.clientWidth,
      height: layer.clientHeight,
      tag: copies[0]?.offsetHeight ?? 0,
      full: copies.map((copy) => copy.offsetWidth),
      text: copies.map((copy) => (copy.firstElementChild as HTMLElement | null)?.offsetWidth ?? 0),
    };
    setMeasures((previous) => (sameMeasures(previous, next) ? previous : next));
  }, []);
  useLayoutEffect(() => {
    remeasure();
    const observer = new ResizeObserver(remeasure);
    const layer = box.current?.parentElement;
    if (layer) observer.observe(layer);
    for (const copy of probes.current?.children ?? []) observer.observe(copy);
    return () => observer.disconnect();
  }, [regions, remeasure]);

  const places =
    measures && measures.full.length === regions.length && measures.bar > 0
      ? tagPlaces(
          measures.bar,
          Math.floor((measures.height + TAG_ROW_GAP_PX) / (measures.tag + TAG_ROW_GAP_PX)),
          regions.map((region, i) => {
            const late = duration > 0 && region.start > 0.7 * duration;
            const full = (measures.full[i] ?? 0) + 1;
            return {
              anchor: playheadX(late ? region.end : region.start, duration, measures.bar),
              late,
              full,
              least: full - (measures.text[i] ?? 0) - 1 + TAG_TEXT_STUB_PX,
            };
          }),
        )
      : null;
  const rows = places ? Math.max(...places.map((place) => place.row)) + 1 : 1;
  const top = (row: number) => (measures && rows > 1 ? (row * (measures.height - measures.tag)) / (rows - 1) : 0);
  const words = (region: Span) => `Silenciado ${timeText(region.start)}–${timeText(region.end)}`;

  return (
    <div ref={box} className="trim-tags">
      {regions.map((region, index) => {
        const a = timeText(region.start);
        const b = timeText(region.end);
        const place = places?.[index];
        return (
          <span
            key={`${region.start}-${region.end}`}
            className="trim-tag"
            title={words(region)}
            style={place ? { left: place.left, top: top(place.row), width: place.width } : { left: percent(region.start, duration) }}
          >
            <span className="trim-tag-text" title={words(region)}>
              {words(region)}
            </span>
            <button
              type="button"
              className="text-button"
              style={{ pointerEvents: 'auto' }}
              data-region-start={region.start}
              aria-label={`Restaurar región ${a} a ${b} de ${label}`}
              title="Restaurar región"
              onPointerDown={(event) => event.stopPropagation()}
              onClick={() => trim.removeSilence(stem, index)}
            >
              ✕
            </button>
          </span>
        );
      })}
      <div ref={probes} className="trim-tag-probes" aria-hidden="true">
        {regions.map((region) => (
          <span key={`${region.start}-${region.end}`} className="trim-tag">
            <span className="trim-tag-text">{words(region)}</span>
            <span className="text-button">✕</span>
          </span>
        ))}
      </div>
    </div>
  );
}

interface LaneLayerProps {
  stem: string;
  label: string;
  trim: TrimEditor;
  duration: number;
  trimMode: boolean;
  tool: TrimTool;
  selection: Selection | null;
  onSelect: (selection: Selection | null) => void;
  /** The player, whose playhead the lane's cursor moves and marks at. */
  player: { getCurrentTime(): number; seek(time: number): void };
  /** One end of a selection marked from the keyboard, on any lane. */
  mark: LaneMark | null;
  onMark: (mark: LaneMark | null) => void;
}

/** What the lanes' cursors' keys do, said with each cursor. */
export const LANE_KEYS_HINT =
  'Flechas: mueven la reproducción; con Mayúsculas, de 5 en 5 segundos. Intro: marca un extremo del tramo y luego el otro (o I y O). Supr: lo silencia.';

export function LaneTrimLayer({ stem, label, trim, duration, trimMode, tool, selection, onSelect, player, mark, onMark }: LaneLayerProps) {
  const press = useRef<DragStart | null>(null);
  const [live, setLive] = useState<Span | null>(null);
  const taking = trimMode && tool === 'select';
  const regions = trim.state.silences[stem] ?? [];

  const timeAt = (event: PointerEvent<HTMLDivElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    return pointerTime(event.clientX, box.left, box.width, duration);
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (!taking || event.button !== 0) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    press.current = { x: event.clientX, time: timeAt(event) };
    setLive(null);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (press.current) setLive(liveSelection(press.current, event.clientX, timeAt(event), duration));
  };
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const start = press.current;
    press.current = null;
    setLive(null);
    if (!start) return;
    const result = releasedSelection(start, event.clientX, timeAt(event), duration);
    onSelect(result === 'clear' || result === null ? null : { stem, ...result });
  };
  const onPointerCancel = () => {
    press.current = null;
    setLive(null);
  };

  // The lane's cursor: its selection made with the keyboard alone.
  const [cursorTime, setCursorTime] = useState(0);
  const onCursorKey = (event: KeyboardEvent<HTMLSpanElement>) => {
    const action = laneKey(event.key, event.shiftKey, event.altKey || event.ctrlKey || event.metaKey);
    if (!action) return;
    event.preventDefault();
    // The Studio's own I and O set the export range: on a lane they mark its tramo.
    event.stopPropagation();
    const now = player.getCurrentTime();
    if (action.kind === 'seek') {
      const to = action.to(now, duration);
      player.seek(to);
      setCursorTime(to);
      return;
    }
    const next = markLane(stem, action.which, now, duration, selection, mark);
    setCursorTime(now);
    onMark(next.mark);
    if (next.selection !== selection) onSelect(next.selection);
    // The playhead stays where it was, and a screen reader says nothing of a
    // slider's new text with the same value: the mark is said.
    const own = next.selection?.stem === stem ? next.selection : null;
    announce(
      own
        ? `Selección de ${formatTrimTime(own.start)} a ${formatTrimTime(own.end)} en ${label}. Supr la silencia.`
        : `Marcado ${formatTrimTime(now)} en ${label}.`,
    );
  };
  const ownSelection = selection?.stem === stem ? selection : null;
  const ownMark = mark?.stem === stem ? mark : null;

  const shown = live ?? (selection?.stem === stem ? selection : null);
  return (
    <div
      className={taking ? 'trim-layer selectable' : 'trim-layer'}
      style={taking ? undefined : { pointerEvents: 'none' }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
    >
      <Shade range={trim.state.range} duration={duration} />
      {regions.map((region) => (
        <span
          key={`${region.start}-${region.end}`}
          className="trim-region"
          style={{ left: percent(region.start, duration), width: widthPercent(region.start, region.end, duration) }}
        />
      ))}
      {trimMode && regions.length > 0 && <RegionTags stem={stem} label={label} trim={trim} duration={duration} regions={regions} />}
      {trimMode && (
        <span
          className="lane-cursor"
          role="slider"
          tabIndex={0}
          // Its own keys are the arrows, Home, End, Enter, I and O; the Studio's
          // others (Space, Supr, Escape, the digits) work on it too.
          data-studio-keys=""
          aria-label={`Tramo de ${label}`}
          aria-describedby="lane-keys-hint"
          aria-valuemin={0}
          aria-valuemax={Math.round(duration * 10) / 10}
          aria-valuenow={Math.round(cursorTime * 10) / 10}
          aria-valuetext={laneValueText(cursorTime, ownSelection, ownMark, regions.length)}
          onFocus={() => setCursorTime(player.getCurrentTime())}
          onKeyDown={onCursorKey}
        />
      )}
      {shown && (
        <span
          className="trim-selection"
          role="img"
          aria-label={`Selección ${formatTrimTime(shown.start)} a ${formatTrimTime(shown.end)} en ${label}`}
          style={{ left: percent(shown.start, duration), width: widthPercent(shown.start, shown.end, duration) }}
        />
      )}
    </div>
  );
}

interface FieldProps {
  label: string;
  value: number;
  duration: number;
  onCommit: (value: number) => void;
  /** After Enter has committed (or dropped) the typed time. */
  onEntered?: () => void;
}

export function TimeField({ label, value, duration, onCommit, onEntered }: FieldProps) {
  const [typed, setTyped] = useState<string | null>(null);
  const fresh = useFreshField();
  const commit = () => {
    if (typed === null) return;
    const parsed = committedTime(typed, duration);
    setTyped(null);
    if (parsed !== null) onCommit(parsed);
  };
  return (
    <label className="trim-field">
      <span className="field-label">{label}</span>{' '}
      <input
        key={fresh.key}
        ref={fresh.ref}
        type="text"
        inputMode="decimal"
        autoComplete="off"
        spellCheck={false}
        aria-label={`${label} de la exportación`}
        value={typed ?? formatTrimTime(value)}
        onChange={(event) => setTyped(event.target.value)}
        onBlur={() => {
          commit();
          fresh.onBlur();
        }}
        onFocus={fresh.onFocus}
        onPointerDown={fresh.onPointerDown}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            commit();
            onEntered?.();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            setTyped(null);
          }
        }}
      />
    </label>
  );
}

interface ToolbarProps {
  trim: TrimEditor;
  duration: number;
  tool: TrimTool;
  onTool: (tool: TrimTool) => void;
  selection: Selection | null;
  selectionLabel: string;
  onMarkStart: () => void;
  onMarkEnd: () => void;
  onSilence: () => void;
  onReset: () => void;
  onDone: () => void;
  /** A notice of a saved export, shown in place of the bar's note. */
  saved: ReactNode;
  /** Receives the place, in place of the bar's note, where a failed export's message goes. */
  failurePlace?: (place: HTMLDivElement | null) => void;
  /** That message shows: the note and the saved notice step aside. */
  failed?: boolean;
}

export function TrimToolbar(p: ToolbarProps) {
  const range = effectiveRange(p.trim.state.range, p.duration);
  const anyCuts = hasCuts(p.trim.state);
  const sel = p.selection;
  // The field keeps the focus and says nothing of its new text: the range
  // that the Enter key left is told.
  const rangeTold = () => announce(rangeSaid(p.trim.state.range, p.duration));
  return (
    <div className="trim-tools" role="toolbar" aria-label="Herramientas de recorte">
      <div className="trim-segmented" role="group" aria-label="Qué hace el clic en una pista">
        <button type="button" aria-pressed={p.tool === 'skip'} onClick={() => p.onTool('skip')}>
          Saltar
        </button>
        <button type="button" aria-pressed={p.tool === 'select'} onClick={() => p.onTool('select')}>
          Seleccionar
        </button>
      </div>
      <span className="trim-sep" aria-hidden="true" />
      <TimeField
        label="Inicio"
        value={range.start}
        duration={p.duration}
        onCommit={(t) => p.trim.setStart(t, p.duration)}
        onEntered={rangeTold}
      />
      <button type="button" className="button compact ghost" onClick={p.onMarkStart}>
        Marcar aquí <kbd>I</kbd>
      </button>
      <TimeField
        label="Fin"
        value={range.end}
        duration={p.duration}
        onCommit={(t) => p.trim.setEnd(t, p.duration)}
        onEntered={rangeTold}
      />
      <button type="button" className="button compact ghost" onClick={p.onMarkEnd}>
        Marcar aquí <kbd>O</kbd>
      </button>
      <span className="trim-length">
        Duración {formatTrimTime(rangeLength(p.trim.state.range, p.duration))}
      </span>
      <span className="trim-sep" aria-hidden="true" />
      <div className="trim-actions">
        <button
          type="button"
          className="button compact accent"
          disabled={!sel}
          title="Silencia el tramo seleccionado sin mover el audio"
          onClick={p.onSilence}
        >
          Silenciar selección <kbd>Supr</kbd>
        </button>
        <button type="button" className="button compact ghost" disabled={!p.trim.canUndo} onClick={() => p.trim.undo()}>
          <Icon name="undo" size={16} /> Deshacer
        </button>
        <button type="button" className="button compact ghost" disabled={!anyCuts} onClick={p.onReset}>
          Restablecer todo
        </button>
        <button type="button" className="button compact" onClick={p.onDone}>
          Listo
        </button>
      </div>
      {p.failurePlace && <div className="trim-failure" ref={p.failurePlace} />}
      {/* Beside a failure the selection's line is left to assistive technology:
          the two would not fit the room a short window leaves, and the
          selection still shows on its lane. */}
      <p className={p.failed ? 'trim-note sr-only' : 'trim-note'}>
        {p.failed ? null : p.saved ? (
          <span className="trim-saved" role="status" data-announce="export-saved">
            {p.saved}
          </span>
        ) : (
          <>
            Modo recorte activo.{' '}
            {p.tool === 'select'
              ? 'Arrastra sobre una pista para seleccionar un tramo. '
              : 'Haz clic en una onda para saltar a ese punto; elige Seleccionar para marcar un tramo. '}
            Silenciar no mueve el audio: todo conserva su posición.
          </>
        )}
        {sel && (
          <strong role="status">
            {' '}
            Selección: {p.selectionLabel} {formatTrimTime(sel.start)} – {formatTrimTime(sel.end)} (
            {(sel.end - sel.start).toFixed(1).replace('.', ',')} s)
          </strong>
        )}
      </p>
    </div>
  );
}

/** A trim control that had the focus: a region's restore button, or a button of the trim bar. */
export interface TrimFocus {
  element: HTMLButtonElement;
  /** For a restore button: its lane's stem and its region's start. */
  region: { stem: string; start: number } | null;
  /** For a trim bar button: its place among the bar's buttons. */
  bar: number | null;
}

/** What `target` is as a trim control, or none when it is no control that a trim edit takes away. */
export function trimFocusOf(target: EventTarget | null): TrimFocus | null {
  if (!(target instanceof HTMLButtonElement)) return null;
  const stem = target.closest<HTMLElement>('.lane')?.dataset.stem;
  const start = target.dataset.regionStart;
  if (stem !== undefined && start !== undefined) return { element: target, region: { stem, start: Number(start) }, bar: null };
  const bar = target.closest('.trim-tools');
  if (!bar) return null;
  return { element: target, region: null, bar: [...bar.querySelectorAll('button')].indexOf(target) };
}

/** The focused trim control is gone or disabled, and the focus with it. */
export function trimFocusLost(last: TrimFocus): boolean {
  const active = document.activeElement;
  if (active && active !== document.body && active !== last.element) return false;
  return !last.element.isConnected || last.element.disabled;
}

/**
 * Where the focus goes when a trim edit takes away the control that had it:
 * the next region's restore button on that lane, else the lane; for a trim
 * bar button, the next enabled button of the bar; else `fallback`.
 */
export function trimFocusAfter(root: ParentNode, last: TrimFocus, fallback: HTMLElement | null): HTMLElement | null {
  if (last.region) {
    const { stem, start } = last.region;
    const lane = [...root.querySelectorAll<HTMLElement>('.lane')].find((element) => element.dataset.stem === stem);
    const next = [...(lane?.querySelectorAll<HTMLButtonElement>('button[data-region-start]') ?? [])]
      .map((button) => ({ button, start: Number(button.dataset.regionStart) }))
      .filter((entry) => entry.start > start)
      .sort((a, b) => a.start - b.start)[0];
    return next?.button ?? lane ?? fallback;
  }
  if (last.bar !== null) {
    const buttons = [...root.querySelectorAll<HTMLButtonElement>('.trim-tools button')];
    return buttons.slice(last.bar + 1).find((button) => !button.disabled) ?? fallback;
  }
  return fallback;
}
