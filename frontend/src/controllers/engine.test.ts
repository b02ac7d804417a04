// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../bridge/fakeShell';
import { shellBackend } from '../bridge/port';
import {
  downloadLine,
  engineError,
  enginePhase,
  engineProgressItem,
  engineRows,
  engineStatusFrom,
  formatSize,
  hardwareLine,
  modelsLine,
  packageLabel,
  percentOf,
  rowStateText,
  smoothSpeed,
  timeLeftText,
  type DownloadItem,
  type EngineRow,
} from './engine';
import { EngineSetupController } from './EngineSetupController';

const MIB = 2 ** 20;
const GIB = 2 ** 30;

describe('sizes and time left', () => {
  it.each([
    [40 * MIB, '40 MB'],
    [2_684_354_560, '2,5 GB'], // 2.5 × 2^30
    [53_687_091, '51 MB'], // just under 0.05 GiB
    [53_687_092, '0,1 GB'], // 0.05 GiB rounds up to one decimal
    [0, '0 MB'],
  ])('formatSize(%d) is %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [30, 1, 'quedan menos de 1 min'],
    [61, 1, 'quedan 2 min'],
    [3600, 1, 'quedan 1 h'],
    [3660, 1, 'quedan 1 h 1 min'],
    // 120 MiB at 2 MiB/s is 60 s: one whole minute.
    [120 * MIB, 2 * MIB, 'quedan 1 min'],
    [-5, 1, 'quedan menos de 1 min'],
    [100, 0, null],
    [Number.NaN, 1, null],
  ])('timeLeftText(%d bytes, %d B/s) is %j', (remaining, speed, text) => {
    expect(timeLeftText(remaining, speed)).toBe(text);
  });

  it('writes a downloading row in the unit of its total, with the time left when a speed is known', () => {
    const row = { received: 1_288_490_188, total: 2_684_354_560 };
    expect(downloadLine(row, 0)).toBe('1,2 de 2,5 GB');
    // 1,395,864,372 bytes left at 5 MiB/s is 266.2 s: 5 minutes.
    expect(downloadLine(row, 5 * MIB)).toBe('1,2 de 2,5 GB · quedan 5 min');
    expect(downloadLine({ received: 10 * MIB, total: 40 * MIB }, 0)).toBe('10 de 40 MB');
    expect(downloadLine({ received: 50 * MIB, total: 40 * MIB }, 0)).toBe('40 de 40 MB');
  });

  it.each<[EngineRow['state'], number, string]>([
    ['waiting', 0, 'En espera'],
    // 1,395,864,372 bytes left at 2 MiB/s is 665.6 s: 12 minutes, rounded up.
    ['downloading', 2 * MIB, '1,2 de 2,5 GB · quedan 12 min'],
    ['verifying', 0, 'Comprobando la descarga…'],
    ['unpacking', 0, 'Instalando…'],
    ['done', 0, 'Listo'],
    // Paused: no time left even with a speed.
    ['paused', 2 * MIB, 'En pausa · 1,2 de 2,5 GB'],
    ['error', 0, 'Error'],
  ])('a %s row reads %j', (state, speed, text) => {
    const row: EngineRow = { file: 'engine-cpu.zip', label: '', received: 1_288_490_188, total: 2_684_354_560, state };
    expect(rowStateText(row, speed)).toBe(text);
    expect(rowStateText({ ...row, state: 'paused', total: 0 }, 0)).toBe('En pausa');
  });

  it.each([
    [{ gpu: ' RTX 4070 ', nvidia: true, dedicated: true, ramGb: 31.6, freeGb: 9.5 }, 'RTX 4070 · 32 GB de RAM · 9,5 GB libres'],
    [{ gpu: null, nvidia: false, dedicated: false, ramGb: null, freeGb: 112.4 }, 'Sin tarjeta gráfica detectada · 112 GB libres'],
  ])('hardwareLine of %j', (hardware, text) => {
    expect(hardwareLine(hardware)).toBe(text);
  });

  it('writes the models line with the downloaded share', () => {
    expect(modelsLine('Ziz UZ · 8 pistas', { received: 50, total: 200 })).toBe('Descargando modelos de Ziz UZ… 25 %');
    expect(modelsLine(' · raro', null)).toBe('Descargando modelos de  · raro…');
    expect(percentOf({ received: 5, total: 0 })).toBe(0);
    expect(percentOf({ received: 300, total: 200 })).toBe(100);
  });
});

describe('records from the native side', () => {
  it('reads a status member by member, keeping only what is valid', () => {
    expect(engineStatusFrom({ installed: 'yes', variant: 'tpu', missing: ['a.zip', 3], hardware: { gpu: '', ramGb: Infinity } })).toEqual({
      installed: false,
      variant: null,
      missing: ['a.zip'],
      hardware: { gpu: null, nvidia: false, dedicated: false, ramGb: null, freeGb: null },
      unsupported: null,
    });
    expect(engineStatusFrom(null).missing).toEqual([]);
  });

  it('ignores progress payloads of another shape', () => {
    expect(engineProgressItem({ file: 3, state: 'done' })).toBeNull();
    expect(engineProgressItem({ file: 'a.zip', state: 'flying' })).toBeNull();
    expect(engineProgressItem({ file: 'a.zip', state: 'error', error: '', received: 'x' })).toEqual({
      file: 'a.zip',
      received: 0,
      total: 0,
      state: 'error',
    });
  });

  it.each([
    ['engine-cuda-2026.11.zip', 'Motor de separación para GPU'],
    ['engine-cpu-2026.11.zip', 'Motor de separación para CPU'],
    ['engine-linux-x86_64.zip', 'Motor de separación para Linux'],
    ['engine-linux-aarch64.zip', 'Motor de separación para Linux'],
    ['model-karaoke-2026.zip', 'Modelo de coros'],
    ['extra-pack.ZIP', 'extra-pack'],
  ])('names the package %s "%s"', (file, label) => {
    expect(packageLabel(file)).toBe(label);
  });

  it('lists unknown files after the missing ones', () => {
    const items = new Map<string, DownloadItem>([
      ['extra.zip', { file: 'extra.zip', received: 1, total: 2, state: 'downloading' }],
      ['engine-cpu-1.zip', { file: 'engine-cpu-1.zip', received: 2, total: 2, state: 'done' }],
    ]);
    expect(engineRows(['engine-cpu-1.zip', 'models-demucs-1.zip'], items).map((r) => [r.label, r.state])).toEqual([
      ['Motor de separación para CPU', 'done'],
      ['Modelos básicos', 'waiting'],
      ['extra', 'downloading'],
    ]);
  });

  it('derives the phase and the error text', () => {
    const row = (state: EngineRow['state'], error?: string): EngineRow => ({ file: 'f', label: 'f', received: 0, total: 0, state, ...(error ? { error } : {}) });
    const whole = (state: DownloadItem['state'], error?: string): DownloadItem => ({ file: '', received: 0, total: 0, state, ...(error ? { error } : {}) });
    expect(enginePhase([], null)).toBe('idle');
    expect(enginePhase([row('done'), row('paused')], null)).toBe('paused');
    expect(enginePhase([row('done'), row('done')], null)).toBe('done');
    expect(enginePhase([row('error')], whole('done'))).toBe('done');
    expect(enginePhase([row('waiting')], whole('error'))).toBe('error');
    expect(engineError([row('done')], whole('error', 'cancelled'))).toBe('Descarga cancelada.');
    expect(enginePhase([row('paused')], whole('cancelled'))).toBe('error');
    expect(engineError([row('paused')], whole('cancelled'))).toBe('Descarga cancelada.');
    expect(engineError([row('error', 'disco lleno')], whole('error', 'otro'))).toBe('disco lleno');
    expect(engineError([row('error')], null)).toBe('La descarga falló. Inténtalo de nuevo.');
    expect(engineError([row('running' as EngineRow['state'])], null)).toBeNull();
  });

  it('smooths the speed and keeps it across a pause of the samples', () => {
    let sample = smoothSpeed(null, 0, 1000);
    expect(sample.speed).toBe(0);
    sample = smoothSpeed(sample, 1000, 2000); // 1000 B/s, the first speed alone
    expect(sample.speed).toBe(1000);
    sample = smoothSpeed(sample, 3000, 3000); // 2000 B/s: 0.7 × 1000 + 0.3 × 2000
    expect(sample.speed).toBe(1300);
    expect(smoothSpeed(sample, 4000, 3000).speed).toBe(1300); // no time passed
    expect(smoothSpeed(sample, 10, 9000).speed).toBe(0); // went backwards
  });
});

describe('EngineSetupController', () => {
  let shell: FakeShell;

  beforeEach(() => {
    vi.useFakeTimers();
    shell = new FakeShell();
    shell.reply('engine_status', { installed: false, variant: 'cpu', missing: ['engine-cpu-1.zip', 'models-demucs-1.zip'], hardware: {} });
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  const progress = (file: string, state: string, received = 0, total = 0, error?: string) =>
    shell.emit('engine-progress', { file, received, total, state, ...(error ? { error } : {}) });

  it('asks for the status each time it is enabled and follows a download to the end', async () => {
    const controller = new EngineSetupController(shellBackend(shell));
    await vi.runAllTimersAsync();
    expect(shell.count('engine_status')).toBe(0);
    controller.setEnabled(true);
    await vi.runAllTimersAsync();
    // Rows waiting for their first event already count as a running download.
    expect(controller.getState()).toMatchObject({ loaded: true, needsInstall: true, phase: 'running' });
    expect(controller.getState().rows.map((r) => r.state)).toEqual(['waiting', 'waiting']);

    const phases: string[] = [];
    controller.subscribe(() => {
      const { phase } = controller.getState();
      if (phases.at(-1) !== phase) phases.push(phase);
    });
    progress('engine-cpu-1.zip', 'downloading', 0, 100 * MIB);
    vi.advanceTimersByTime(1000);
    progress('engine-cpu-1.zip', 'downloading', 10 * MIB, 100 * MIB);
    expect(controller.getState().speed).toBe(10 * MIB);
    progress('engine-cpu-1.zip', 'paused', 10 * MIB, 100 * MIB);
    expect(controller.getState().rows[0]?.state).toBe('paused');
    vi.advanceTimersByTime(1000);
    progress('engine-cpu-1.zip', 'downloading', 10 * MIB, 100 * MIB);
    progress('engine-cpu-1.zip', 'done', 100 * MIB, 100 * MIB);
    progress('models-demucs-1.zip', 'unpacking', GIB, GIB);
    progress('models-demucs-1.zip', 'done', GIB, GIB);
    expect(shell.count('engine_status')).toBe(1);
    shell.reply('engine_status', { installed: true, variant: 'cpu', missing: [], hardware: {} });
    progress('', 'done');
    await vi.runAllTimersAsync();
    expect(phases).toEqual(['running', 'paused', 'running', 'done']);
    expect(shell.count('engine_status')).toBe(2);
    expect(controller.getState().needsInstall).toBe(false);
    controller.dispose();
    expect(shell.listenerCount('engine-progress')).toBe(0);
  });

  it('ends a cancelled install with the cancelled text and shows a failed start as an error', async () => {
    const controller = new EngineSetupController(shellBackend(shell), { enabled: true });
    await vi.runAllTimersAsync();
    await controller.install();
    progress('engine-cpu-1.zip', 'paused', 5, 10);
    progress('', 'error', 0, 0, 'cancelled');
    expect(controller.getState()).toMatchObject({ phase: 'error', error: 'Descarga cancelada.' });
    shell.fail('engine_install', 'Ya se está descargando el motor.');
    await controller.install();
    expect(controller.getState()).toMatchObject({ phase: 'error', error: 'Ya se está descargando el motor.', starting: false });
    // A new progress item clears the whole-install failure.
    progress('engine-cpu-1.zip', 'downloading', 6, 10);
    expect(controller.getState().phase).toBe('running');
  });

  it.each([
    ['the native cancelled state', 'cancelled', undefined],
    ['a whole-install error "cancelled"', 'error', 'cancelled'],
  ])('after %s shows the cancelled text, "Reintentar" and every row from zero', async (_name, state, error) => {
    const controller = new EngineSetupController(shellBackend(shell), { enabled: true });
    await vi.runAllTimersAsync();
    await controller.install();
    progress('engine-cpu-1.zip', 'paused', 5 * MIB, 10 * MIB);
    expect(controller.getState().phase).toBe('paused');
    progress('', state, 0, 0, error);
    expect(controller.getState()).toMatchObject({ phase: 'error', error: 'Descarga cancelada.' });
    expect(controller.getState().rows.map((r) => [r.state, r.received])).toEqual([
      ['waiting', 0],
      ['waiting', 0],
    ]);
  });

  it('keeps the old status when asking again fails, showing the failure while no download failed', async () => {
    const controller = new EngineSetupController(shellBackend(shell), { enabled: true });
    await vi.runAllTimersAsync();
    shell.fail('engine_status', 'sin disco');
    await controller.refresh();
    expect(controller.getState()).toMatchObject({ error: 'sin disco', needsInstall: true });
    expect(controller.getState().status?.variant).toBe('cpu');
  });

  it('calls nothing outside the app and pretends a download for the setup preview', async () => {
    const browser = shellBackend(undefined);
    const plain = new EngineSetupController(browser, { enabled: true });
    expect(plain.getState()).toMatchObject({ loaded: true, needsInstall: false });
    const preview = new EngineSetupController(browser, { enabled: true, preview: 'animated' });
    await preview.install();
    const first = () => preview.getState().rows[0];
    expect(first()?.received).toBeCloseTo(0.64 * 2.5 * GIB);
    expect(preview.getState().rows[1]).toMatchObject({ state: 'waiting', total: 0.3 * GIB });
    expect(preview.getState().speed).toBe(6 * MIB);
    vi.advanceTimersByTime(700);
    expect(first()?.received).toBeCloseTo(0.68 * 2.5 * GIB);
    // 0.36 left at 0.04 a tick: 9 more ticks.
    vi.advanceTimersByTime(9 * 700);
    expect(first()?.state).toBe('done');
    await preview.cancel();
    expect(preview.getState()).toMatchObject({ rows: [{ state: 'waiting' }, { state: 'waiting' }], error: 'Descarga cancelada.' });
  });
});
