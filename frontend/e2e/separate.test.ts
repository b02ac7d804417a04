// SPDX-License-Identifier: MIT
// The Separate and processing screens, the queue panel and the assistant-job
// cards and pill in Chromium over the fake shell: drops arrive as the shell
// sends them, clicks and keys as a user gives them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  calls,
  emitProgress,
  mount,
  openHarness,
  pageTrouble,
  script,
  seriousViolations,
  startHarness,
  startQueue,
  type Harness,
  type ScreenPage,
} from './harness';
import { TOOLS as GPU_TOOLS } from './rootPage';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

// No graphics card: the processor does the work.
const TOOLS = {
  ...GPU_TOOLS,
  cuda: false,
  device: 'cpu',
  deviceLabel: null,
  gpuName: null,
  message: 'Listo · Procesamiento local en CPU. No necesitas configurar nada.',
};

async function separate(screen: 'home' | 'studio' = 'home', clock?: Date): Promise<ScreenPage> {
  const opened = await openHarness(harness, clock);
  await script(
    opened.page,
    (fake, tools) => {
      fake.reply('detect_tools', tools).reply('list_jobs', []);
      fake.reply('list_media', (args: { dir: string }) =>
        args.dir === '/music/vacía' ? [] : Promise.reject('Not a directory'),
      );
    },
    TOOLS,
  );
  await mount(opened.page, 'separate', { screen });
  return opened;
}

describe('Separate screen', () => {
  it('lights the drop zone, refuses what is not media and lists several dropped songs', async () => {
    const { page, problems } = await separate();
    const zone = page.getByRole('button', { name: 'Subir canción' });
    await zone.waitFor();
    await page.getByText('Primero elige una canción.').waitFor();
    expect(await seriousViolations(page)).toEqual([]);

    await script(page, (fake) => fake.drag('enter', ['/music/a.mp3']), null);
    await zone.getByText('Suelta tu canción aquí').waitFor();
    expect(await page.locator('.app-shell').getAttribute('class')).toBe('app-shell dragging');
    await script(page, (fake) => fake.drag('drop', ['/music/vacía', '/music/notas.txt']), null);
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('Archivos no compatibles: ninguno de los 2 elementos es audio o vídeo.');
    expect(await page.locator('.app-shell').getAttribute('class')).toBe('app-shell');

    await script(page, (fake) => fake.drag('drop', ['/music/uno.mp3', '/music/dos.wav', '/music/tres.flac']), null);
    await page.getByRole('heading', { name: '3 canciones seleccionadas' }).waitFor();
    // The refusal was about the earlier drop: the queue of valid songs drops it.
    expect(await page.getByRole('alert').count()).toBe(0);
    const start = page.getByRole('button', { name: 'Separar 3 canciones' });
    await expect.poll(() => start.isEnabled()).toBe(true);
    await page.getByLabel('Tipo de separación de dos.wav').selectOption('2');
    await page.getByText('Resumen: 2 × Separación estándar · 1 × Voz + instrumental').waitFor();
    const advanced = page.getByRole('button', { name: 'Opciones avanzadas' });
    expect(await advanced.getAttribute('aria-expanded')).toBe('false');
    await advanced.click();
    await expect.poll(() => advanced.getAttribute('aria-expanded')).toBe('true');
    // The voice-only song has no quality choice, so the other two set the level.
    const quality = page.getByRole('radiogroup', { name: 'Calidad' });
    expect(await quality.getByRole('radio', { checked: true }).textContent()).toBe('Equilibrada');
    await quality.getByRole('radio', { name: 'Rápida' }).click();
    await expect.poll(() => quality.getByRole('radio', { checked: true }).textContent()).toBe('Rápida');
    await page.getByText('Resumen: 2 × Separación estándar · 1 × Voz + instrumental').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Quitar uno.mp3' }).click();
    await page.getByRole('heading', { name: '2 canciones seleccionadas' }).waitFor();
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });

  it('refuses a song named only ".mp3" saying why, the focus on a control, at every size', async () => {
    const { page } = await separate();
    await script(page, (fake) => fake.answerDialog(['/música/.mp3']), null);
    const zone = page.getByRole('button', { name: 'Subir canción' });
    await zone.focus();
    await page.keyboard.press('Enter');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe(
      'No se pudo abrir el archivo: el nombre de «.mp3» no tiene nada delante de la extensión y la aplicación no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.',
    );
    await page.getByText('Primero elige una canción.').waitFor();
    expect(await page.evaluate(() => document.activeElement !== document.body)).toBe(true);
    for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: `test-results/screens/separate-bare-extension-${width}x${height}.png` });
    }
    expect(await seriousViolations(page)).toEqual([]);
    await page.close();
  });

  it('picks a song, chooses its type with the keyboard and sends the request', async () => {
    const { page } = await separate();
    await script(page, (fake) => fake.answerDialog(['/música/Tema Final.mp3']).reply('start_separation', '/jobs/tema'), null);
    await page.getByRole('button', { name: 'Subir canción' }).click();
    await page.getByText('Tema Final.mp3').waitFor();
    expect(await page.locator('.upload.filled .field-note').textContent()).toBe('MP3');
    const six = page.getByRole('radio', { name: /Separación completa/ });
    await six.focus();
    await page.keyboard.press('Enter');
    expect(await six.getAttribute('aria-checked')).toBe('true');
    const start = page.getByRole('button', { name: 'Separar 6 pistas' });
    await expect.poll(() => start.isEnabled()).toBe(true);
    expect(await page.getByRole('status').filter({ hasText: 'Se procesa en este equipo. El original no se toca.' }).count()).toBe(1);
    await start.click();
    await page.getByText('ETAPA 1 DE 4').waitFor();
    expect(await calls(page, 'start_separation')).toEqual([
      {
        request: {
          input: '/música/Tema Final.mp3',
          model: 'hybrid_roformer_6s',
          format: 'flac',
          device: 'auto',
          shifts: 2,
          profile: 'six_premium',
        },
      },
    ]);
    await page.close();
  });
});

describe('radio groups on the keyboard', () => {
  it('makes the type cards and each segmented control one Tab stop, moved through by the arrows', async () => {
    const { page } = await separate();
    const types = page.getByRole('radiogroup', { name: 'Tipo de separación' });
    const checked = (group: ReturnType<typeof page.getByRole>) => group.getByRole('radio', { checked: true }).textContent();
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? '');
    await page.getByRole('button', { name: 'Elegir carpeta' }).focus();
    await page.keyboard.press('Tab');
    expect(await focused()).toBe(await checked(types));
    expect(await focused()).toContain('Separación estándar');
    // One more Tab leaves the cards for the format, on its chosen option.
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('FLAC');
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toContain('Separación estándar');
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => checked(types)).toContain('Separación completa');
    expect(await focused()).toContain('Separación completa');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    // Past the last card to the first.
    await expect.poll(() => checked(types)).toContain('Voz + instrumental');
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => checked(types)).toContain('Ziz UZ');

    const format = page.getByRole('radiogroup', { name: 'Formato' });
    await format.getByRole('radio', { name: 'FLAC' }).focus();
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => checked(format)).toBe('MP3');
    expect(await focused()).toBe('MP3');

    // A disabled option is passed over: no graphics card here.
    await page.getByText('Opciones avanzadas').click();
    const mode = page.getByRole('radiogroup', { name: 'Modo de procesamiento' });
    expect(await mode.getByRole('radio', { name: 'GPU' }).isDisabled()).toBe(true);
    await mode.getByRole('radio', { name: 'Automático' }).focus();
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => checked(mode)).toBe('CPU');
    const stops = await page.evaluate(() =>
      [...document.querySelectorAll('[role="radiogroup"]')].map(
        (group) => [...group.querySelectorAll<HTMLElement>('[role="radio"]')].filter((radio) => radio.tabIndex === 0).length,
      ),
    );
    expect(stops.length).toBeGreaterThanOrEqual(3);
    expect(stops).toEqual(stops.map(() => 1));
    await page.close();
  });
});

describe('processing screen', () => {
  it('counts the time, notes the silence of the worker and cancels', async () => {
    const { page } = await separate('home', new Date('2026-11-27T10:00:00Z'));
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    await page.getByRole('button', { name: 'Subir canción' }).click();
    const start = page.getByRole('button', { name: 'Separar 4 pistas' });
    await expect.poll(() => start.isEnabled()).toBe(true);
    await start.click();
    const status = page.getByTestId('processing-status');
    await status.waitFor();
    await emitProgress(page, { pct: 20, message: 'Demucs 1/4 · 0:03' });
    await status.getByText('Separando las pistas · 0:03').waitFor();
    expect(await page.getByRole('heading', { name: 'Separar pistas' }).count()).toBe(1);
    expect(await page.locator('.lane-ghost').first().textContent()).toContain('En curso…');

    await page.clock.fastForward(12_000);
    await expect.poll(() => status.textContent()).toBe('Separando las pistas · 0:03 · sin noticias hace 12 s');
    expect(await page.locator('.pulse').getAttribute('class')).toBe('pulse');
    await emitProgress(page, { pct: 30, message: 'Demucs 2/4 · 0:15' });
    await expect.poll(() => status.textContent()).toBe('Separando las pistas · 0:15');
    expect(await page.locator('.status-line .pulse').getAttribute('class')).toBe('pulse alive');

    // 12 s have passed since the start; 53 more make 65 s, then 3,725 s in all.
    await page.clock.fastForward(53_000);
    const elapsed = page.locator('.progress-numbers strong').first();
    await expect.poll(() => elapsed.textContent()).toBe('01:05');
    await page.clock.fastForward(3_660_000);
    await expect.poll(() => elapsed.textContent()).toBe('1:02:05');
    expect(await seriousViolations(page)).toEqual([]);

    await emitProgress(page, { stage: 'write', pct: 95, message: 'Escribiendo stems' });
    await expect.poll(() => page.locator('.lane-ghost .qs').allTextContents()).toEqual(Array(4).fill('Guardando…'));

    await page.getByRole('button', { name: 'Cancelar' }).click();
    await page.getByRole('button', { name: 'Deteniendo…' }).waitFor();
    expect(await calls(page, 'cancel_separation')).toHaveLength(1);
    await emitProgress(page, { stage: 'cancelled', pct: 0, message: 'Separación cancelada' });
    // Back on the Separate screen with the song, ready to start again.
    await page.getByRole('button', { name: 'Separar 4 pistas' }).waitFor();
    expect(await page.getByText('tema.mp3').count()).toBe(1);
    await page.close();
  });
});

describe('queue panel and assistant jobs', () => {
  const AI = { requester: 'Claude', input: '/music/pedido.mp3', profile: 'fast', format: 'wav', outputDir: '/jobs/ai/pedido-1' };

  it('shows the running job in the pill and its card, focused, after a click on the pill', async () => {
    const { page, problems } = await separate('studio');
    await page.getByRole('heading', { name: 'Estudio' }).waitFor();
    await emitProgress(page, { jobId: 'ai-7', stage: 'separate', pct: 40, message: 'Demucs 2/4', ai: AI });
    const pill = page.getByRole('button', { name: 'Claude · 40 %. Ver el pedido de Claude en la cola' });
    await pill.waitFor();
    expect(await pill.getAttribute('title')).toBe('Ver el pedido de Claude en la cola');
    expect(await page.locator('.ai-ring .arc').getAttribute('stroke-dasharray')).toBe('15.1 37.7');
    await pill.click();
    const card = page.getByRole('listitem', { name: 'Pedido por Claude: pedido, en curso' });
    await card.waitFor();
    await expect.poll(() => card.getAttribute('class')).toBe('ai-card card-hl');
    expect(await card.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await card.locator('.ai-chip').textContent()).toBe('Pedido por Claude');
    expect(await card.locator('.field-note').first().textContent()).toBe('Separación estándar · 4 pistas · WAV · ai');
    // No pill on the Separate screen: the cards are there.
    expect(await page.locator('.ai-pill').count()).toBe(0);
    expect(await seriousViolations(page)).toEqual([]);

    await card.getByRole('button', { name: 'Cancelar' }).click();
    await card.getByRole('button', { name: 'Deteniendo…' }).waitFor();
    await emitProgress(page, { jobId: 'ai-7', stage: 'error', error: 'GPU sin memoria.', ai: AI });
    const failed = page.getByRole('listitem', { name: 'Pedido por Claude: pedido, falló' });
    await failed.waitFor();
    expect(await failed.getByRole('alert').textContent()).toContain('No se pudo separar: GPU sin memoria. No se guardó ninguna pista.');
    await failed.getByRole('button', { name: 'Reintentar' }).click();
    await expect.poll(() => calls(page, 'retry_ai_job')).toEqual([{ jobId: 'ai-7' }]);
    expect(await seriousViolations(page)).toEqual([]);
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });

  it('removes a failed pill on click and opens a finished job from its pill', async () => {
    const { page } = await separate('studio');
    await page.getByRole('heading', { name: 'Estudio' }).waitFor();
    await emitProgress(page, { jobId: 'ai-7', stage: 'error', error: 'Falta el modelo.', ai: AI });
    const failed = page.getByRole('button', { name: 'Claude · no se pudo separar «pedido». Ver el pedido en la cola' });
    await failed.click();
    const card = page.getByRole('listitem', { name: 'Pedido por Claude: pedido, falló' });
    await card.waitFor();
    expect(await card.getByRole('alert').textContent()).toContain('No se pudo separar: falta el modelo.');
    const dismissed = await page.evaluate(() => {
      const controllers = (globalThis as unknown as { __controllers: { separation: { getState(): { aiJobs: { pillDismissed: boolean }[] } } } }).__controllers;
      return controllers.separation.getState().aiJobs[0]?.pillDismissed;
    });
    expect(dismissed).toBe(true);

    await script(
      page,
      (fake) =>
        fake.reply('open_job', {
          dir: '/jobs/ai/pedido-2',
          input: '/music/pedido.mp3',
          profile: 'fast',
          format: 'wav',
          stems: { vocals: '/jobs/ai/pedido-2/stems/vocals.wav' },
          analysis: null,
          singTrack: null,
        }),
      null,
    );
    await emitProgress(page, { jobId: 'ai-8', stage: 'init', ai: { ...AI, retryOf: 'ai-7', outputDir: '/jobs/ai/pedido-2' } });
    await emitProgress(page, {
      jobId: 'ai-8',
      stage: 'finished',
      pct: 100,
      stems: { vocals: '/jobs/ai/pedido-2/stems/vocals.wav', drums: '/jobs/ai/pedido-2/stems/drums.wav' },
      ai: { ...AI, retryOf: 'ai-7', outputDir: '/jobs/ai/pedido-2' },
    });
    // The retry took the failed card's place.
    const done = page.getByRole('listitem', { name: 'Pedido por Claude: pedido, lista' });
    await done.waitFor();
    expect(await page.locator('.ai-card').count()).toBe(1);
    expect(await done.getByRole('list', { name: 'Pistas guardadas' }).textContent()).toBe('VozBatería');
    expect(await seriousViolations(page)).toEqual([]);
    await done.getByRole('button', { name: /^Abrir en el estudio: «.+»$/ }).click();
    await page.getByRole('heading', { name: 'Estudio' }).waitFor();
    expect(await calls(page, 'open_job')).toEqual([{ dir: '/jobs/ai/pedido-2' }]);
    await page.close();
  });

  it('runs a queue with its rows and the watch action', async () => {
    const { page } = await separate();
    await startQueue(page, ['/music/uno.mp3', '/music/dos.mp3']);
    // The queue's progress view opens by itself.
    await page.getByText('Canción 1 de 2 · Separación estándar · FLAC').waitFor();
    await emitProgress(page, { pct: 50, message: 'Demucs 2/4' });
    await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/q/stems/vocals.flac' } });
    await emitProgress(page, { stage: 'finished', pct: 100 });
    await page.getByText('Canción 2 de 2 · Separación estándar · FLAC').waitFor();
    const running = page.locator('.qr.running');
    expect(await running.getByRole('button', { name: 'Ver progreso' }).count()).toBe(0);
    expect(await page.locator('.qr.done .qs').textContent()).toBe('Lista · 1 pista');
    expect(await seriousViolations(page)).toEqual([]);
    await page.close();
  });
});
