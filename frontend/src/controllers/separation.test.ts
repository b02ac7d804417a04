// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ToolCheck } from '../bridge/ipc';
import { FakeShell } from '../bridge/fakeShell';
import { shellBackend } from '../bridge/port';
import type { KeyValueStore } from '../storage/storage';
import { PREFERENCES_KEY, HISTORY_HIDDEN_KEY, HISTORY_DIRS_KEY } from '../storage/storage';
import { assistantCard } from '../queue/assistant';
import { LENGTH_TOLERANCE, MIN_RANGE_SECONDS } from '../studio/trim/trim';
import { HISTORY_MORE, HISTORY_PAGE, HISTORY_RETRY_MS, SeparationController } from './SeparationController';
import { FakeView } from './view';

const TOOLS: ToolCheck = {
  ffmpeg: true,
  python: true,
  worker: true,
  cuda: true,
  directml: false,
  device: 'cuda',
  deviceLabel: 'NVIDIA',
  gpuName: 'RTX 4070',
  torch: '2.5',
  backends: null,
  audioSeparator: true,
  roformerModel: true,
  karaokeModel: true,
  drumsepModel: true,
  message: 'Listo',
};

class MemoryStore implements KeyValueStore {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
}

let shell: FakeShell;
let store: MemoryStore;
let view: FakeView;
let accountErrors: number;

const flush = () => vi.runAllTimersAsync();

async function make(tools: ToolCheck = TOOLS): Promise<SeparationController> {
  shell.reply('detect_tools', tools);
  const controller = new SeparationController(shellBackend(shell), {
    store,
    view,
    onAccountError: () => (accountErrors += 1),
  });
  await flush();
  return controller;
}

function progress(stage: string, pct: number, extra: Record<string, unknown> = {}): void {
  shell.emit('separation-progress', {
    stage,
    pct,
    message: null,
    error: null,
    stems: null,
    manifest: null,
    raw: null,
    jobId: 'job-1',
    ...extra,
  });
}

const songs = (n: number) => Array.from({ length: n }, (_, i) => `/music/song${i + 1}.mp3`);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-11-27T10:00:00Z'));
  shell = new FakeShell();
  store = new MemoryStore();
  view = new FakeView();
  accountErrors = 0;
});

afterEach(() => {
  vi.useRealTimers();
});

describe('songs picked and dropped', () => {
  it('refuses a dropped folder without media together with a text file', async () => {
    shell.reply('list_media', (args: Record<string, unknown>) =>
      args.dir === '/music/vacía' ? [] : Promise.reject('Not a directory'),
    );
    const controller = await make();
    shell.drag('enter');
    expect(controller.getState().isDragging).toBe(true);
    shell.drag('drop', ['/music/vacía', '/music/notas.txt']);
    await flush();
    expect(controller.getState()).toMatchObject({
      isDragging: false,
      error: 'Archivos no compatibles: ninguno de los 2 elementos es audio o vídeo.',
      inputPath: '',
    });
    shell.drag('drop', ['/music/vacía']);
    await flush();
    expect(controller.getState().error).toBe('Carpeta sin audio ni vídeo compatible: vacía.');
  });

  it('says why dropped files whose names are not UTF-8 are refused, and takes the others', async () => {
    const refused = 'No se pudo abrir el archivo: el nombre de «Canci\uFFFDn.mp3» no está en UTF-8 y la aplicación no puede usarlo.';
    const controller = await make();
    shell.drag('drop', [], refused);
    await flush();
    expect(controller.getState()).toMatchObject({ error: refused, inputPath: '' });
    shell.drag('drop', ['/music/uno.wav'], refused);
    await flush();
    expect(controller.getState()).toMatchObject({ error: refused, inputPath: '/music/uno.wav' });
    expect(controller.getState().canStart).toBe(true);
  });

  it('shows the refusal of a picked file whose name is not UTF-8', async () => {
    shell.answerDialog(() => {
      throw 'el nombre de «Canci\uFFFDn.mp3» no está en UTF-8 y la aplicación no puede usarlo.';
    });
    const controller = await make();
    await controller.pickFile();
    expect(controller.getState()).toMatchObject({
      error: 'No se pudo abrir el archivo: el nombre de «Canci\uFFFDn.mp3» no está en UTF-8 y la aplicación no puede usarlo.',
      inputPath: '',
    });
  });

  it('queues three picked songs and notes the one other file', async () => {
    shell.answerDialog([...songs(3), '/music/portada.jpg']);
    const controller = await make();
    await controller.pickFile();
    expect(shell.dialogs).toEqual([
      {
        multiple: true,
        filters: [
          {
            name: 'Audio y vídeo',
            extensions: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'wma', 'aiff', 'aif', 'opus', 'mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v'],
          },
        ],
      },
    ]);
    const state = controller.getState();
    expect(state.queue.map((item) => [item.path, item.model, item.status])).toEqual(
      songs(3).map((path) => [path, 'quality', 'pending']),
    );
    expect(state).toMatchObject({
      notice: 'Se omitió 1 archivo no compatible.',
      inputPath: '/music/song1.mp3',
      statusText: 'Todo preparado. 3 canciones en la cola.',
      queueMode: true,
    });
    // No list_media: a picked path that is not media is never read as a folder.
    expect(shell.count('list_media')).toBe(0);
  });

  it('takes one dropped song as the single song and a dropped folder of songs as a queue', async () => {
    shell.reply('list_media', (args: Record<string, unknown>) =>
      args.dir === '/music/a' ? ['/music/a/1.flac', '/music/a/2.FLAC', '/music/A/1.flac'] : Promise.reject('Not a directory'),
    );
    const controller = await make();
    shell.drag('drop', ['/music/uno.wav']);
    await flush();
    expect(controller.getState()).toMatchObject({ inputPath: '/music/uno.wav', queue: [], statusText: 'Todo preparado. Elige el tipo de separación y separa tu canción.' });
    shell.drag('drop', ['/music/a']);
    await flush();
    // The repeated path with other letter case is queued once.
    expect(controller.getState().queue.map((item) => item.path)).toEqual(['/music/a/1.flac', '/music/a/2.FLAC']);
    shell.drag('drop', ['/music/letra.txt']);
    await flush();
    expect(controller.getState().error).toBe('Archivo no compatible: letra.txt. Usa audio o vídeo.');
    // A name of blanks alone is spelled out, not left blank.
    shell.drag('drop', ['/music/   ']);
    await flush();
    expect(controller.getState().error).toBe('Archivo no compatible: nombre sin letras (3 espacios). Usa audio o vídeo.');
  });

  it('refuses a song named only ".mp3", dropped or chosen, saying why, and keeps the song it had', async () => {
    shell.reply('list_media', () => Promise.reject('No es una carpeta.'));
    const controller = await make();
    const said = 'No se pudo abrir el archivo: el nombre de «.mp3» no tiene nada delante de la extensión y la aplicación no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.';
    shell.drag('drop', ['/music/uno.wav']);
    await flush();
    shell.drag('drop', ['/music/.mp3']);
    await flush();
    expect(controller.getState()).toMatchObject({ error: said, inputPath: '/music/uno.wav' });
    shell.answerDialog('/music/.mp3');
    await controller.pickFile();
    expect(controller.getState()).toMatchObject({ error: said, inputPath: '/music/uno.wav' });
  });

  it('adds a dropped song to a started queue instead of replacing the song', async () => {
    const controller = await make();
    shell.drag('drop', songs(2));
    await flush();
    const first = shell.defer('start_separation');
    void controller.start();
    await flush();
    expect(first.called).toBe(true);
    shell.drag('drop', ['/music/extra.ogg']);
    await flush();
    expect(controller.getState().queue.map((item) => item.status)).toEqual(['running', 'pending', 'pending']);
    expect(controller.getState().queue[2]?.path).toBe('/music/extra.ogg');
  });

  it('removes queued songs down to the single song', async () => {
    const controller = await make();
    shell.drag('drop', songs(3));
    await flush();
    controller.chooseItemGoal('/music/song2.mp3', 2);
    controller.removeQueued('/music/song1.mp3');
    expect(controller.getState()).toMatchObject({ inputPath: '/music/song2.mp3', statusText: 'Todo preparado. 2 canciones en la cola.' });
    controller.removeQueued('/music/song3.mp3');
    expect(controller.getState()).toMatchObject({ queue: [], inputPath: '/music/song2.mp3', model: 'roformer' });
  });
});

describe('type choices', () => {
  it('moves a kit_dj selection to quality when the tools lack the backing-vocals model', async () => {
    store.setItem(PREFERENCES_KEY, JSON.stringify({ model: 'kit_dj', format: 'wav', saveDir: '' }));
    const controller = await make({ ...TOOLS, karaokeModel: false });
    expect(controller.getState().model).toBe('quality');
    expect(JSON.parse(store.getItem(PREFERENCES_KEY) ?? '{}')).toEqual({ model: 'quality', format: 'wav', saveDir: '' });
    controller.chooseGoal(8);
    expect(controller.getState().model).toBe('quality');
  });

  it('sends the request of goal 6 at the balanced level exactly', async () => {
    const controller = await make();
    shell.drag('drop', ['/music/tema.flac']);
    await flush();
    controller.chooseGoal(6);
    controller.chooseQuality('balanced');
    expect(controller.getState().model).toBe('six_premium');
    shell.reply('start_separation', '/jobs/tema-1');
    await controller.start();
    expect(shell.callsOf('start_separation')).toEqual([
      {
        request: {
          input: '/music/tema.flac',
          model: 'hybrid_roformer_6s',
          format: 'flac',
          device: 'auto',
          shifts: 2,
          profile: 'six_premium',
        },
      },
    ]);
    expect(controller.getState().outputDir).toBe('/jobs/tema-1');
  });

  it('adds the save folder and the detected GPU to the request and remembers the folder for the history', async () => {
    shell.answerDialog('/home/dj/Stems');
    const controller = await make();
    await controller.pickSaveDir();
    controller.setProcessing('gpu');
    controller.setFormat('mp3');
    shell.drag('drop', ['/music/tema.wav']);
    await flush();
    await controller.start();
    expect(shell.dialogs[0]).toEqual({ directory: true, title: 'Guardar las pistas en…' });
    expect(shell.callsOf('start_separation')[0]).toEqual({
      request: { input: '/music/tema.wav', outputDir: '/home/dj/Stems', model: 'htdemucs_ft', format: 'mp3', device: 'cuda', shifts: 2, profile: 'quality' },
    });
    expect(JSON.parse(store.getItem(HISTORY_DIRS_KEY) ?? '[]')).toEqual(['/home/dj/Stems']);
  });
});

describe('one separation', () => {
  async function running(): Promise<SeparationController> {
    const controller = await make();
    shell.drag('drop', ['/music/tema.mp3']);
    await flush();
    shell.reply('start_separation', '/jobs/tema');
    await controller.start();
    return controller;
  }

  it('follows the events to the result and ignores what comes after the end', async () => {
    const controller = await running();
    expect(controller.getState()).toMatchObject({ running: true, foregroundRunning: true, stage: 'init', startedAt: performance.now() });
    progress('separate', 40, { message: 'Demucs 2/4 · 0:07' });
    progress('separate', 35);
    expect(controller.getState()).toMatchObject({ pct: 40, statusText: 'Separando las pistas · 0:07' });
    progress('done', 100, {
      stems: { vocals: '/jobs/tema/stems/vocals.flac', drums: '/jobs/tema/stems/drums.flac' },
      raw: { analysis: { bpm: 128, key: 'Am' } },
    });
    expect(controller.getState()).toMatchObject({ hasStems: true, analysis: { bpm: 128, key: 'Am' }, resultModel: 'quality' });
    progress('finished', 100);
    expect(controller.getState()).toMatchObject({ running: false, pct: 100, statusText: 'Tus pistas están listas para escuchar.' });
    progress('error', 0, { error: 'tarde' });
    progress('separate', 10, { jobId: 'job-2' });
    expect(controller.getState()).toMatchObject({ error: null, pct: 100, hasStems: true });
  });

  it("keeps the worker's fallback notice of the running job, and forgets it when the next job starts", async () => {
    const controller = await running();
    expect(controller.getState().workerNotice).toBeNull();
    const fallback = 'El motor ONNX falló; sigo con PyTorch';
    progress('separate', 30, { message: fallback, raw: { stage: 'separate', notice: 'engine_fallback', engine: 'torch' } });
    expect(controller.getState()).toMatchObject({ workerNotice: fallback, statusText: fallback });
    // Later messages without a notice leave it as it was.
    progress('separate', 50, { message: 'Demucs 2/4' });
    expect(controller.getState().workerNotice).toBe(fallback);
    progress('finished', 100);
    shell.reply('start_separation', '/jobs/tema-2');
    await controller.start();
    expect(controller.getState().workerNotice).toBeNull();
  });

  it('records a failed separation with the code of its job', async () => {
    const controller = await running();
    const log = '[mp3float @ 0x55d0] Header missing\nLast message repeated 18 times';
    progress('error', 0, { jobId: 'job:2026-11-27/ab_cd-1234', error: log });
    // A short cause on the page; the worker's words in its details and the record.
    expect(controller.getState()).toMatchObject({
      running: false,
      stage: 'error',
      error: 'No se pudo leer el audio: el archivo está dañado o no es un archivo de audio.',
      errorDetail: log,
      statusText: 'La separación se detuvo. Revisa el aviso y vuelve a intentarlo.',
      failure: { what: 'la separación', code: '27ABCD1234'.slice(-8) },
    });
    controller.dismissError();
    expect(controller.getState()).toMatchObject({ failure: null, error: null, errorDetail: null });
  });

  it('ends a refused start in the error stage, handing a signed-out refusal to the account', async () => {
    const controller = await make();
    shell.drag('drop', ['/music/tema.mp3']);
    await flush();
    shell.fail('start_separation', 'Ya hay una separación en curso.');
    await controller.start();
    expect(controller.getState()).toMatchObject({
      running: false,
      stage: 'error',
      failure: { what: 'el inicio de la separación', code: null },
    });
    shell.fail('start_separation', 'engine download: TRAKO_SIGNED_OUT');
    await controller.start();
    expect(controller.getState()).toMatchObject({ error: 'Tu sesión terminó. Inicia sesión para separar.', failure: null });
    expect(accountErrors).toBe(1);
  });

  it('shows the model download of a first separation while it starts', async () => {
    const controller = await make();
    shell.drag('drop', ['/music/tema.mp3']);
    await flush();
    controller.chooseGoal(8);
    const start = shell.defer('start_separation');
    void controller.start();
    await flush();
    shell.emit('engine-progress', { file: 'model-karaoke-1.zip', received: 30, total: 120, state: 'downloading' });
    expect(controller.getState().statusText).toBe('Descargando modelos de Ziz UZ… 25 %');
    shell.emit('engine-progress', { file: 'model-karaoke-1.zip', received: 120, total: 120, state: 'unpacking' });
    expect(controller.getState().statusText).toBe('Descargando modelos de Ziz UZ…');
    start.resolve('/jobs/x');
    await flush();
    expect(shell.listenerCount('engine-progress')).toBe(0);
  });

  it('sends a cancel pressed during the start once the start returns', async () => {
    const controller = await make();
    shell.drag('drop', ['/music/tema.mp3']);
    await flush();
    const start = shell.defer('start_separation');
    void controller.start();
    await flush();
    shell.next('cancel_separation', () => Promise.reject('No hay una separación en curso.'));
    await controller.cancel();
    expect(controller.getState()).toMatchObject({ cancelling: true, error: null, statusText: 'Cancelando. Esperando a que la separación se detenga…' });
    start.resolve('/jobs/tema');
    await flush();
    expect(shell.count('cancel_separation')).toBe(2);
    progress('cancelled', 0);
    expect(controller.getState()).toMatchObject({ running: false, cancelling: false, hasStems: false, statusText: 'Separación cancelada. Puedes volver a empezar.' });
  });

  it('says that a cancelled job kept its folder for the other files in it', async () => {
    const controller = await make();
    shell.drag('drop', ['/music/tema.mp3']);
    await flush();
    shell.next('start_separation', () => Promise.resolve('/jobs/tema-1'));
    void controller.start();
    await flush();
    await controller.cancel();
    const kept = 'Se ha conservado la carpeta «/jobs/tema-1» porque contiene otros archivos.';
    progress('cancelled', 0, { message: `Separación cancelada. ${kept}` });
    expect(controller.getState()).toMatchObject({ running: false, statusText: 'Separación cancelada. Puedes volver a empezar.', notice: kept });
  });
});

describe('a page loaded while a job runs', () => {
  const job = {
    jobId: 'job-1',
    status: 'running',
    pct: 40,
    message: 'Demucs 2/4 · 0:07',
    input: '/music/tema.mp3',
    profile: 'fast',
    format: 'wav',
    outputDir: '/jobs/tema-1',
    elapsedMs: null,
    ai: null,
  };
  const ai = { requester: 'Claude', input: '/music/pedido.mp3', profile: 'fast', format: 'wav', outputDir: null };

  it('follows the app\'s job to its result and can cancel it', async () => {
    shell.reply('current_separation', job);
    const controller = await make();
    expect(controller.getState()).toMatchObject({
      running: true,
      foregroundRunning: true,
      inputPath: '/music/tema.mp3',
      outputDir: '/jobs/tema-1',
      model: 'fast',
      format: 'wav',
      stage: 'progress',
      pct: 40,
      statusText: 'Separando las pistas · 0:07',
      startedAt: performance.now(),
    });
    progress('separate', 55);
    expect(controller.getState().pct).toBe(55);
    await controller.cancel();
    expect(shell.count('cancel_separation')).toBe(1);
    progress('done', 100, { stems: { vocals: '/jobs/tema-1/stems/vocals.wav' } });
    progress('finished', 100);
    expect(controller.getState()).toMatchObject({
      running: false,
      hasStems: true,
      resultModel: 'fast',
      resultFormat: 'wav',
      statusText: 'Tus pistas están listas para escuchar.',
    });
  });

  it('does not take up a job whose end came before the answer', async () => {
    const answer = shell.defer('current_separation');
    const controller = await make();
    progress('finished', 100);
    answer.resolve(job);
    await flush();
    expect(controller.getState()).toMatchObject({ running: false, stage: 'idle', inputPath: '' });
  });

  it('gives an assistant\'s job its card back and keeps the Separate screen', async () => {
    shell.reply('current_separation', { ...job, jobId: 'ai-7', status: 'queued', pct: null, message: null, ai });
    const controller = await make();
    expect(controller.getState()).toMatchObject({
      running: false,
      aiJobs: [{ jobId: 'ai-7', requester: 'Claude', status: 'running' }],
    });
  });

  it.each([
    ['the time the app gives', 480_000, 480_000],
    ['now when the app does not know it', null, 0],
    ['now when an older app leaves it out', undefined, 0],
  ])('starts the clock of the followed job at %s', async (_name, elapsedMs, elapsed) => {
    shell.reply('current_separation', { ...job, elapsedMs });
    const controller = await make();
    expect(controller.getState()).toMatchObject({ running: true, pct: 40, startedAt: performance.now() - elapsed });
  });

  it.each([
    // 8 minutes in at 40 %: 12 minutes to go.
    ['8 minutes in', 480_000, '12 min'],
    ['unknown', null, 'calculando'],
  ])("dates an assistant's card from its job's start (%s)", async (_name, elapsedMs, remaining) => {
    shell.reply('current_separation', { ...job, jobId: 'ai-7', elapsedMs, ai });
    const controller = await make();
    const [card] = controller.getState().aiJobs;
    expect(card && assistantCard(card, performance.now()).remaining).toBe(remaining);
  });

  it("moves the start of an assistant's card that an event made before the answer", async () => {
    const answer = shell.defer('current_separation');
    const controller = await make();
    progress('separate', 40, { jobId: 'ai-7', ai });
    answer.resolve({ ...job, jobId: 'ai-7', elapsedMs: 480_000, ai });
    await flush();
    const [card] = controller.getState().aiJobs;
    expect(card && assistantCard(card, performance.now()).remaining).toBe('12 min');
  });
});

describe('the queue', () => {
  async function queueOf(n: number): Promise<SeparationController> {
    const controller = await make();
    shell.drag('drop', songs(n));
    await flush();
    return controller;
  }

  async function finishRunning(jobId: string, folder: string): Promise<void> {
    progress('separate', 50, { jobId });
    progress('done', 100, { jobId, stems: { vocals: `${folder}/stems/vocals.flac` } });
    progress('finished', 100, { jobId });
    await flush();
  }

  it('puts the third of five back when the session ended and stops with two done', async () => {
    const controller = await queueOf(5);
    shell.next('start_separation', '/jobs/1').next('start_separation', '/jobs/2');
    shell.next('start_separation', () => Promise.reject('TRAKO_SIGNED_OUT'));
    await controller.start();
    expect(controller.getState()).toMatchObject({ queueOn: true, watching: true, running: true, foregroundRunning: false });
    await finishRunning('job-1', '/jobs/1');
    await finishRunning('job-2', '/jobs/2');
    const state = controller.getState();
    expect(state.queue.map((item) => item.status)).toEqual(['done', 'done', 'pending', 'pending', 'pending']);
    expect(state.queue[0]?.result?.outputDir).toBe('/jobs/1');
    expect(state).toMatchObject({
      queueOn: false,
      running: false,
      doneCount: 2,
      notice: '2 de 5 canciones listas.',
      error: null,
      statusText: 'La cola ha terminado. Abre cada canción en el estudio.',
    });
    expect(state.queue[2]).toEqual({ path: '/music/song3.mp3', model: 'quality', status: 'pending' });
    expect(accountErrors).toBe(1);
    expect(shell.count('start_separation')).toBe(3);
  });

  it('counts the songs still waiting only while the queue runs', async () => {
    const controller = await queueOf(3);
    expect(controller.waitingSongs()).toBe(0);
    shell.next('start_separation', '/jobs/1').next('start_separation', () => Promise.reject('TRAKO_SIGNED_OUT'));
    await controller.start();
    expect(controller.waitingSongs()).toBe(2);
    await finishRunning('job-1', '/jobs/1');
    // The second song's start is refused: the queue stops with two songs left.
    expect(controller.getState().queue.filter((item) => item.status === 'pending')).toHaveLength(2);
    expect(controller.waitingSongs()).toBe(0);
  });

  it('reads the progress of the running song and announces each finished one', async () => {
    const controller = await queueOf(2);
    shell.reply('start_separation', '/jobs/q');
    await controller.start();
    progress('separate', 30, { message: 'Cargando Demucs htdemucs' });
    expect(controller.getState()).toMatchObject({ pct: 30, stage: 'separate', statusText: 'Cargando los modelos', jobPath: '/music/song1.mp3' });
    await finishRunning('job-1', '/jobs/q');
    expect(controller.getState().readyNotice).toEqual({ path: '/music/song1.mp3', text: '«song1» lista' });
    expect(controller.getState()).toMatchObject({ pct: 0, stage: 'init', jobPath: '/music/song2.mp3' });
    progress('error', 0, { jobId: 'job-2', error: 'Falta el modelo.' });
    await flush();
    expect(controller.getState()).toMatchObject({
      queueOn: false,
      error: '1 de 2 canciones listas. Falló: song2.mp3 (Falta el modelo)',
      failure: null,
    });
  });

  it('sends the cancel of a queue whose first song is still starting when the start returns', async () => {
    const controller = await queueOf(3);
    const start = shell.defer('start_separation');
    void controller.start();
    await flush();
    shell.next('cancel_separation', () => Promise.reject('No hay una separación en curso.'));
    await controller.cancel();
    expect(controller.getState()).toMatchObject({ cancelling: true, error: null });
    start.resolve('/jobs/1');
    await flush();
    expect(shell.count('cancel_separation')).toBe(2);
    progress('cancelled', 0);
    await flush();
    expect(controller.getState()).toMatchObject({
      queue: [],
      queueOn: false,
      cancelling: false,
      notice: '0 de 3 canciones listas. Canceladas: 3.',
      inputPath: '',
      statusText: 'Añade una canción para empezar.',
    });
    expect(shell.count('start_separation')).toBe(1);
  });

  it('adds to the summary of a cancelled queue that a song kept its folder for the other files in it', async () => {
    const controller = await queueOf(2);
    shell.reply('start_separation', '/jobs/1');
    await controller.start();
    await controller.cancel();
    const kept = 'Se ha conservado la carpeta «/jobs/1» porque contiene otros archivos.';
    progress('cancelled', 0, { message: `Separación cancelada. ${kept}` });
    await flush();
    expect(controller.getState()).toMatchObject({ queueOn: false, notice: `0 de 2 canciones listas. Canceladas: 2. ${kept}` });
  });

  it('keeps a late start reply from changing the next song, and gives it to the song it belongs to', async () => {
    const controller = await queueOf(2);
    const first = shell.defer('start_separation');
    const second = shell.defer('start_separation');
    void controller.start();
    await flush();
    // The first job runs and ends before its start reply arrives.
    await finishRunning('job-1', '/jobs/1');
    expect(second.called).toBe(true);
    expect(controller.getState().queue.map((item) => item.status)).toEqual(['done', 'running']);
    second.resolve('/jobs/2');
    await flush();
    first.resolve('/jobs/1');
    await flush();
    await finishRunning('job-2', '/jobs/2');
    const [one, two] = controller.getState().queue;
    expect(two?.outputDir).toBe('/jobs/2');
    expect(two?.result?.outputDir).toBe('/jobs/2');
    expect(one?.outputDir).toBe('/jobs/1');
    expect(one?.result?.outputDir).toBe('/jobs/1');
    expect(shell.count('cancel_separation')).toBe(0);
  });

  it('does not cancel the next song when a cancelled song sends its start reply late', async () => {
    const controller = await queueOf(2);
    const first = shell.defer('start_separation');
    shell.next('start_separation', '/jobs/2');
    void controller.start();
    await flush();
    await finishRunning('job-1', '/jobs/1');
    // The user cancels the second song; the first song's reply is still out.
    await controller.cancel();
    expect(shell.count('cancel_separation')).toBe(1);
    first.resolve('/jobs/1');
    await flush();
    expect(shell.count('cancel_separation')).toBe(1);
    expect(controller.getState().queue[1]?.status).toBe('running');
  });

  it('opens a finished song in the Studio while the queue goes on', async () => {
    const controller = await queueOf(2);
    shell.reply('start_separation', '/jobs/1');
    await controller.start();
    await finishRunning('job-1', '/jobs/1');
    expect(await controller.openFinished('/music/song1.mp3')).toBe(true);
    expect(controller.getState()).toMatchObject({ hasStems: true, outputDir: '/jobs/1', queueOn: true, canExportMix: true });
    expect(await controller.openFinished('/music/song2.mp3')).toBe(false);
  });
});

describe('assistant jobs', () => {
  const aiEvent = (stage: string, extra: Record<string, unknown> = {}) =>
    progress(stage, 0, {
      jobId: 'ai-7',
      ai: { requester: 'Claude', input: '/music/pedido.mp3', profile: 'fast', format: 'wav', outputDir: '/jobs/ai-7' },
      ...extra,
    });

  it('follows them apart from the user\'s own run and marks finished ones seen on focus', async () => {
    const controller = await make();
    view.visible = false;
    aiEvent('init');
    expect(controller.getState()).toMatchObject({ running: false, aiJobs: [{ jobId: 'ai-7', requester: 'Claude', status: 'running' }] });
    aiEvent('finished', { stems: { vocals: '/jobs/ai-7/stems/vocals.wav' } });
    expect(controller.getState().aiJobs[0]?.seenAt).toBeNull();
    vi.advanceTimersByTime(1000);
    view.fire('focus', true);
    expect(controller.getState().aiJobs[0]?.seenAt).toBe(performance.now());
    shell.reply('open_job', { dir: '/jobs/ai-7', input: '/music/pedido.mp3', profile: 'fast', format: 'wav', stems: { vocals: '/jobs/ai-7/stems/vocals.wav' }, analysis: null, singTrack: null });
    expect(await controller.openAiJob('ai-7')).toBe(true);
    expect(controller.getState().aiJobs[0]?.pillDismissed).toBe(true);
    expect(controller.getState().outputDir).toBe('/jobs/ai-7');
  });

  it('cancels a running job once and shows a refused cancel', async () => {
    const controller = await make();
    aiEvent('separate');
    shell.fail('cancel_separation', 'No se pudo detener el motor: sin permiso');
    await controller.cancelAiJob('ai-7');
    expect(controller.getState()).toMatchObject({ error: 'No se pudo detener el motor: sin permiso', aiJobs: [{ cancelling: false }] });
  });
});

describe('history and Studio', () => {
  it('opens a kit_dj session with lead and backing muted and empties the Studio when its folder is removed', async () => {
    shell.reply('open_job', {
      dir: '/jobs/kit',
      input: '/music/kit.mp3',
      profile: 'kit_dj',
      format: 'ogg',
      stems: { vocals: '/jobs/kit/stems/vocals.flac', lead: '/jobs/kit/stems/lead.flac' },
      analysis: null,
      singTrack: null,
    });
    const controller = await make();
    expect(await controller.openJob('/jobs/kit')).toBe(true);
    expect(controller.getState()).toMatchObject({
      resultModel: 'kit_dj',
      resultFormat: 'flac',
      statusText: 'Sesión reabierta desde el historial.',
      mixer: { lead: { muted: true }, backing: { muted: true }, vocals: { muted: false } },
    });
    expect(await controller.removeJob('/JOBS/kit/', 'history')).toBeNull();
    expect(JSON.parse(store.getItem(HISTORY_HIDDEN_KEY) ?? '[]')).toEqual(['/JOBS/kit/']);
    expect(controller.getState()).toMatchObject({ hasStems: false, outputDir: '', inputPath: '' });
  });

  it('hides hidden sessions from the history and reports a failed listing', async () => {
    store.setItem(HISTORY_HIDDEN_KEY, JSON.stringify(['C:\\Jobs\\A\\']));
    const entry = (dir: string) => ({ dir, input: '', songName: dir, profile: 'fast', format: 'wav', createdAt: 1, analysis: null, stemCount: 4, available: true, requestedBy: null });
    shell.reply('list_jobs', [entry('c:/jobs/a'), entry('/jobs/b')]);
    const controller = await make();
    await controller.loadHistory();
    expect(controller.getState().history.map((e) => e.dir)).toEqual(['/jobs/b']);
    shell.fail('list_jobs', 'sin permiso');
    await controller.loadHistory();
    expect(controller.getState()).toMatchObject({ error: 'No se pudo leer el historial: sin permiso', historyLoading: false });
    expect(controller.getState().history).toHaveLength(1);
  });

  it('names the folders that did not answer and lists again until they do', async () => {
    const entry = (k: number) => ({ dir: `/jobs/${k}`, input: '', songName: `${k}`, profile: 'fast', format: 'wav', createdAt: 1000 - k, analysis: null, stemCount: 4, available: true, requestedBy: null });
    shell.history([entry(1), entry(2)], ['/media/red/Sets']);
    const controller = await make();
    await controller.loadHistory();
    expect(controller.getState().history.map((e) => e.dir)).toEqual(['/jobs/1', '/jobs/2']);
    expect(controller.getState().historySilent).toEqual(['/media/red/Sets']);
    expect(shell.count('list_jobs')).toBe(1);
    await vi.advanceTimersByTimeAsync(HISTORY_RETRY_MS - 1);
    expect(shell.count('list_jobs')).toBe(1);
    // It answers: its session is listed, and nothing more is asked.
    shell.history([entry(1), entry(2), { ...entry(3), dir: '/media/red/Sets/3' }]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.count('list_jobs')).toBe(2);
    expect(controller.getState().history.map((e) => e.dir)).toEqual(['/jobs/1', '/jobs/2', '/media/red/Sets/3']);
    expect(controller.getState().historySilent).toEqual([]);
    await vi.advanceTimersByTimeAsync(10 * HISTORY_RETRY_MS);
    expect(shell.count('list_jobs')).toBe(2);
  });

  it('marks the list busy for a listing asked for or a first one, never for a refresh of sessions already shown', async () => {
    const entry = (k: number) => ({ dir: `/jobs/${k}`, input: '', songName: `${k}`, profile: 'fast', format: 'wav', createdAt: 1000 - k, analysis: null, stemCount: 4, available: true, requestedBy: null });
    shell.history([entry(1), entry(2)], ['/media/red/Sets']);
    const controller = await make();
    const marks: boolean[] = [];
    controller.subscribe(() => {
      const loading = controller.getState().historyLoading;
      if (marks.at(-1) !== loading) marks.push(loading);
    });
    // Nothing shown yet: the list is being looked for.
    await controller.refreshHistory();
    expect(marks).toEqual([true, false]);
    // The History shown again, and the folder that does not answer asked again.
    await controller.refreshHistory();
    await vi.advanceTimersByTimeAsync(2 * HISTORY_RETRY_MS);
    expect(shell.count('list_jobs')).toBe(4);
    expect(marks).toEqual([true, false]);
    // "Actualizar".
    await controller.loadHistory();
    expect(marks).toEqual([true, false, true, false]);
    expect(controller.getState().history.map((e) => e.dir)).toEqual(['/jobs/1', '/jobs/2']);
  });

  it('keeps saying where a listing put back what a delete cut short had left on its way out', async () => {
    const entry = { dir: '/jobs/1', input: '', songName: '1', profile: 'fast', format: 'wav', createdAt: 1000, analysis: null, stemCount: 4, available: true, requestedBy: null };
    const told = 'Se ha recuperado lo que un borrado interrumpido dejó a medio quitar en «/jobs»: ahora está en «/jobs/recuperado-0123456789abcdef».';
    shell.history([entry], [], [told]);
    const controller = await make();
    await controller.loadHistory();
    expect(controller.getState().historyReturned).toEqual([told]);
    // Said once by the native side; the History keeps it, once.
    await controller.loadHistory();
    expect(shell.count('list_jobs')).toBe(2);
    expect(controller.getState().historyReturned).toEqual([told]);
  });

  it('lists the history a page at a time after the last session it has, and a reload as many as it shows', async () => {
    store.setItem(HISTORY_HIDDEN_KEY, JSON.stringify(['/jobs/0']));
    const entry = (k: number) => ({ dir: `/jobs/${k}`, input: '', songName: `${k}`, profile: 'fast', format: 'wav', createdAt: 1000 - k, analysis: null, stemCount: 4, available: true, requestedBy: null });
    const total = HISTORY_PAGE + HISTORY_MORE + 5;
    shell.history(Array.from({ length: total }, (_, k) => entry(k)));
    const controller = await make();
    const dirs = () => controller.getState().history.map((e) => e.dir);
    await controller.loadHistory();
    // The hidden session takes no shown one's place.
    expect(dirs()).toEqual(Array.from({ length: HISTORY_PAGE }, (_, k) => `/jobs/${k + 1}`));
    // One more than a page is asked for: it tells whether older sessions remain.
    expect(shell.callsOf('list_jobs')).toEqual([
      { extraDirs: [], limit: HISTORY_PAGE + 1, hidden: ['/jobs/0'], withStatus: true },
    ]);
    expect(controller.getState().historyMore).toBe(true);
    await controller.loadMoreHistory();
    await controller.loadMoreHistory();
    expect(shell.callsOf('list_jobs').slice(1)).toMatchObject([
      { limit: HISTORY_MORE + 1, after: { createdAt: 1000 - HISTORY_PAGE, dir: `/jobs/${HISTORY_PAGE}` } },
      { limit: HISTORY_MORE + 1, after: { createdAt: 1000 - HISTORY_PAGE - HISTORY_MORE, dir: `/jobs/${HISTORY_PAGE + HISTORY_MORE}` } },
    ]);
    expect(dirs()).toEqual(Array.from({ length: total - 1 }, (_, k) => `/jobs/${k + 1}`));
    expect(controller.getState().historyMore).toBe(false);
    await controller.loadMoreHistory();
    expect(shell.count('list_jobs')).toBe(3);
    // "Actualizar" keeps what was shown, a removed session's place filled.
    expect(await controller.removeJob('/jobs/1', 'history')).toBeNull();
    await controller.loadHistory();
    expect(shell.callsOf('list_jobs')[3]).toMatchObject({ limit: total, hidden: ['/jobs/1', '/jobs/0'] });
    expect(dirs()).toHaveLength(total - 2);
    expect(dirs()[0]).toBe('/jobs/2');
  });

  it.each([
    { shown: HISTORY_PAGE, more: false },
    { shown: HISTORY_PAGE + 1, more: true },
  ])('offers older sessions with $shown shown ones on disk and a hidden one only when there are more', async ({ shown, more }) => {
    store.setItem(HISTORY_HIDDEN_KEY, JSON.stringify(['/jobs/7']));
    const entry = (k: number) => ({ dir: `/jobs/${k}`, input: '', songName: `${k}`, profile: 'fast', format: 'wav', createdAt: 1000 - k, analysis: null, stemCount: 4, available: true, requestedBy: null });
    shell.history(Array.from({ length: shown + 1 }, (_, k) => entry(k)));
    const controller = await make();
    await controller.loadHistory();
    expect(controller.getState().history).toHaveLength(HISTORY_PAGE);
    expect(controller.getState().historyMore).toBe(more);
  });

  it('exports a 0.1 s range as set, within the native allowance, with the cut label', async () => {
    shell.reply('open_job', {
      dir: '/jobs/t',
      input: '/music/t.mp3',
      profile: 'quality',
      format: 'wav',
      stems: { vocals: '/jobs/t/v.wav', drums: '/jobs/t/d.wav', bass: '/jobs/t/b.wav', other: '/jobs/t/o.wav' },
      analysis: null,
      singTrack: null,
    });
    shell.reply('export_mix', '/jobs/t/mix.wav');
    const controller = await make();
    await controller.openJob('/jobs/t');
    await controller.exportMix(200);
    expect(shell.callsOf('export_mix')[0]).toMatchObject({ request: { label: 'completa', range: null, kind: 'mix' } });
    controller.applyPreset('nodrums');
    const { trim } = controller.getState();
    trim.setStart(parseFloat('65.5'), 200);
    trim.setEnd(65.5, 200);
    await controller.exportMix(200);
    const request = shell.callsOf('export_mix')[1]?.request as { label: string; range: { start: number; end: number }; stems: { path: string }[] };
    expect(request.label).toBe('sin-bateria-recortada');
    expect(request.stems.map((s) => s.path)).toEqual(['/jobs/t/v.wav', '/jobs/t/b.wav', '/jobs/t/o.wav']);
    expect(request.range.end - request.range.start).toBeGreaterThanOrEqual(MIN_RANGE_SECONDS - LENGTH_TOLERANCE);
    expect(controller.getState().lastExport).toEqual({ kind: 'mix', path: '/jobs/t/mix.wav' });
  });

  it('marks the error of a failed export as one, until another error or none replaces it', async () => {
    shell.reply('open_job', {
      dir: '/jobs/t',
      input: '/music/t.mp3',
      profile: 'fast',
      format: 'wav',
      stems: { vocals: '/jobs/t/v.wav', drums: '/jobs/t/d.wav', bass: '/jobs/t/b.wav', other: '/jobs/t/o.wav' },
      analysis: null,
      singTrack: null,
    });
    shell.fail('export_mix', 'No space left on device');
    const controller = await make();
    await controller.openJob('/jobs/t');
    expect(controller.getState().exportFailed).toBe(false);
    await controller.exportMix(200);
    expect(controller.getState()).toMatchObject({ error: 'No se pudo exportar la mezcla: No space left on device', exportFailed: true });
    controller.dismissError();
    expect(controller.getState().exportFailed).toBe(false);
    controller.getState().trim.addSilence('vocals', { start: 1, end: 2 });
    await controller.exportStem('vocals', 'Voz', 200);
    expect(controller.getState()).toMatchObject({ error: 'No se pudo guardar la pista recortada: No space left on device', exportFailed: true });
    shell.fail('open_in_explorer', 'sin gestor de archivos');
    await controller.openOutput();
    expect(controller.getState()).toMatchObject({ error: 'No se pudo abrir la carpeta: sin gestor de archivos', exportFailed: false });
  });
});

describe('outside the app', () => {
  it('calls nothing and cannot start', async () => {
    const controller = new SeparationController(shellBackend(undefined), { store, view });
    await controller.pickFile();
    await controller.loadHistory();
    expect(await controller.openJob('/x')).toBe(false);
    expect(await controller.removeJob('/x', 'folder')).toBe('Eliminar carpetas solo está disponible en la aplicación de escritorio.');
    expect(controller.getState()).toMatchObject({ desktop: false, checking: false, canStart: false });
  });
});
