// SPDX-License-Identifier: MIT
// Every screen and dialog from the root, at the window's usual size, at its
// minimum size and at a narrow 700 px: nothing scrolls sideways or leaves its
// card, titles and their texts stay apart, and axe finds nothing serious (on
// the sign-in, engine set-up, Separar and trim screens, nothing at all). One
// scene of each screen and dialog also at the desktop's larger text sizes,
// which zoom the page: there every control stays in the window and within
// reach, and no text leaves its box.
// Each screen is kept as screenshots in test-results/layout.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser } from './browser';
import { emitProgress, pageTrouble, script, startChosenSong, startHarness, startQueue, type Harness } from './harness';
import { WINDOW_SIZES, laneWaveFaults, sweep, tickFaults, zoomSweep, type Pair, type SweepChecks } from './layout';
import { READY_TOAST_MS } from '../src/root/navigation';
import { HIGHLIGHT_MS } from '../src/separate/QueuePanel';
import { ACCOUNT, NOT_INSTALLED, POLICY, TOOLS, openRoot, openSession, type RootSetup } from './rootPage';

const STEM_SECONDS = 200;

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

function rail(page: Page, name: string): Promise<void> {
  return page.getByRole('navigation', { name: 'Navegación' }).getByRole('button', { name }).click();
}

async function settings(page: Page, section?: string): Promise<void> {
  await rail(page, 'Ajustes');
  const dialog = page.getByRole('dialog', { name: 'Ajustes' });
  await dialog.waitFor();
  if (section) await dialog.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: section }).click();
}

/** The program as the system's package manager installed it: it never updates itself. */
async function asSystemPackage(page: Page): Promise<void> {
  await page.evaluate(() => {
    (globalThis as unknown as { __fake: { systemPackage: boolean } }).__fake.systemPackage = true;
  });
}

/**
 * Where a scene's clock stands: the page's time holds still (timers run) so
 * that no silence note comes up on a slow run, and moves only when the scene
 * says (standAt). Both the wall clock and the clock the page measures
 * durations on (performance.now) stand: Playwright's clock stands the first
 * with its timers running, the second is held in the page by holdPageTime.
 */
const NOW = new Date('2026-03-14T17:00:00Z');

async function holdPageTime(page: Page): Promise<void> {
  await page.evaluate(() => {
    const host = globalThis as unknown as { __heldTime: number; __heldFrom: number };
    host.__heldFrom = performance.now();
    host.__heldTime = host.__heldFrom;
    performance.now = () => host.__heldTime;
  });
}

/** The scene's clocks `seconds` on from where they were first held. */
async function standAt(page: Page, seconds: number): Promise<void> {
  await page.clock.setFixedTime(new Date(NOW.getTime() + seconds * 1000));
  await page.evaluate((ms) => {
    const host = globalThis as unknown as { __heldTime: number; __heldFrom: number };
    host.__heldTime = host.__heldFrom + ms;
  }, seconds * 1000);
}

/**
 * What the page shows for a while (the ready toast, a highlighted card)
 * stays for the whole sweep, however long it takes: the page's timers of
 * that length are never set.
 */
function holdTimers(...lengths: number[]): (page: Page) => Promise<void> {
  return (page) =>
    page.evaluate((held) => {
      const set = globalThis.setTimeout;
      globalThis.setTimeout = ((run: TimerHandler, delay?: number, ...rest: unknown[]) =>
        held.includes(delay ?? 0) ? 0 : set(run, delay, ...rest)) as typeof globalThis.setTimeout;
    }, lengths);
}

/**
 * A queue of `songs` whose first song separates; on a scene's clock, its news
 * comes `seconds` into the run.
 */
async function runQueue(page: Page, songs: string[], seconds?: number): Promise<void> {
  await page.locator('nav.rail').waitFor();
  await startQueue(page, songs);
  if (seconds !== undefined) await standAt(page, seconds);
  await emitProgress(page, { pct: 42, message: 'Demucs 2/4 · 0:48' });
  await page.locator('.qr.running').waitFor();
}

/** The ten songs of the queue on the processing screen, the first one 48 s into its run. */
async function processingQueue(page: Page): Promise<void> {
  await runQueue(page, [...SONGS, ...SONGS.map((song) => song.replace('.', ' (b).'))], 48);
  await page.locator('.job-head').getByText(/^Canción 1 de 10/).waitFor();
  await page.locator('.progress-numbers strong').filter({ hasText: '00:48' }).waitFor();
}

/**
 * The status line holds the worker's message, whole or cut with its
 * tooltip but never below a readable part, and the silence note after it
 * on the same row when there is one.
 */
function statusLineFaults(page: Page): Promise<string[]> {
  return page.getByTestId('processing-status').evaluate((status) => {
    const message = status.querySelector<HTMLElement>('.status-message');
    if (!message) return ['no message on the status line'];
    const faults: string[] = [];
    const shown = message.getBoundingClientRect();
    const whole = message.scrollWidth;
    // About a word of the message, or all of it when it is shorter.
    const readable = Math.min(whole, 6 * parseFloat(getComputedStyle(message).fontSize));
    if (shown.width < readable - 1) faults.push(`the message shows ${Math.round(shown.width)} of ${whole} px`);
    const note = [...status.childNodes].find((node) => node.nodeType === Node.TEXT_NODE && (node.textContent ?? '').includes('sin noticias'));
    if (note) {
      const range = document.createRange();
      range.selectNodeContents(note);
      const rows = [...range.getClientRects()].filter((rect) => rect.width > 0);
      const box = range.getBoundingClientRect();
      if (rows.length !== 1 || box.top > shown.bottom || box.bottom < shown.top) faults.push('the silence note is not on the message\'s row');
      if (box.left < shown.right - 1) faults.push(`the silence note at ${Math.round(box.left)} px overlaps the message ending at ${Math.round(shown.right)}`);
      if (box.right > status.getBoundingClientRect().right + 1) faults.push('the silence note is cut');
    }
    return faults;
  });
}

const SONGS = [
  '/música/Sesión de verano/01 - Intro con un título bastante largo.mp3',
  '/música/Sesión de verano/02 - Noche de estrellas (Extended Club Mix).flac',
  '/música/Sesión de verano/03 - Ritmo.wav',
  '/música/Sesión de verano/04 - Bajo y batería.m4a',
  '/música/Sesión de verano/05 - Final.mp3',
];

const LONG_SONG = '/música/Sesión de verano/03 - Una canción con un nombre larguísimo que no cabe en la tarjeta (Extended Club Mix Remaster).flac';

const DIAGNOSTIC = '/home/mario-vega-martinez/Descargas/trako-kovi-diagnostico-1773507900-2.txt';

const AI = { requester: 'Claude', input: '/música/pedidos/Canción pedida por el asistente.mp3', profile: 'fast', format: 'wav' };

async function assistantJobs(page: Page): Promise<void> {
  await emitProgress(page, { jobId: 'ai-1', stage: 'finished', pct: 100, stems: { vocals: '/jobs/ai/1/vocals.wav', drums: '/jobs/ai/1/drums.wav' }, ai: { ...AI, outputDir: '/jobs/ai/1' } });
  await emitProgress(page, { jobId: 'ai-2', stage: 'error', error: 'GPU sin memoria.', ai: { ...AI, outputDir: '/jobs/ai/2' } });
  await emitProgress(page, { jobId: 'ai-3', stage: 'separate', pct: 40, message: 'Demucs 2/4', ai: { ...AI, outputDir: '/jobs/ai/3' } });
}

const ENTRIES = [
  {
    dir: '/home/mario/Música/TRAKO/Noche de estrellas (Extended Club Mix)-1',
    songName: 'Noche de estrellas (Extended Club Mix)',
    input: '/música/Noche de estrellas (Extended Club Mix).flac',
    requestedBy: 'Claude',
    profile: 'fast',
    format: 'flac',
    analysis: { bpm: 124, key: 'A minor', camelot: '8A' },
    createdAt: Date.UTC(2026, 2, 14, 17, 5),
    available: true,
    stemCount: 4,
  },
  {
    dir: '/home/mario/Música/TRAKO/Ritmo-2',
    songName: 'Ritmo',
    input: '',
    requestedBy: null,
    profile: 'vocals',
    format: 'wav',
    analysis: null,
    createdAt: 0,
    available: false,
    stemCount: 2,
  },
  {
    dir: '/srv/estudio/compartida/Bajo profundo-3',
    songName: 'Bajo profundo',
    input: '/srv/estudio/Bajo profundo.wav',
    requestedBy: 'Claude',
    owner: 'Lucía Fernández de la Vega',
    profile: 'fast',
    format: 'wav',
    analysis: { bpm: 98, key: 'D major', camelot: '10B' },
    createdAt: Date.UTC(2026, 2, 13, 9, 30),
    available: true,
    stemCount: 4,
  },
];

/** A tool check without a preflight answer, as the shell replies it. */
const FAILED_TOOLS = {
  ...TOOLS,
  cuda: false,
  device: 'unknown',
  deviceLabel: null,
  gpuName: null,
  torch: null,
  audioSeparator: false,
  roformerModel: false,
  karaokeModel: false,
  drumsepModel: false,
};

const REPAIR = 'Vuelve a ejecutar el instalador completo para repararlo y, si sigue fallando, repórtalo desde Ajustes.';

/** Failed tool checks: the sentence the dialog shows, and the system's text behind its disclosure. */
const FAILED_CHECKS = [
  {
    name: 'worker-failed',
    tools: { message: "El motor no pasó la comprobación: No module named 'demucs'" },
    text: `El motor de separación falló al comprobar este equipo. ${REPAIR}`,
    detail: "No module named 'demucs'",
  },
  {
    name: 'start-failed',
    tools: { message: 'No se pudo ejecutar preflight: Permission denied (os error 13)' },
    text: `No se pudo poner en marcha el motor de separación. ${REPAIR}`,
    detail: 'Permission denied (os error 13)',
  },
  {
    name: 'missing',
    tools: { python: false, message: 'Faltan componentes de la aplicación. Vuelve a ejecutar el instalador completo para repararla.' },
    text: 'Faltan componentes de la aplicación. Vuelve a ejecutar el instalador completo para repararla.',
    detail: null,
  },
];

const STEMS = {
  vocals: '/jobs/tema/stems/vocals.wav',
  drums: '/jobs/tema/stems/drums.wav',
  bass: '/jobs/tema/stems/bass.wav',
  other: '/jobs/tema/stems/other.wav',
};

/** The song in the Studio, once the player has read every stem's file. */
async function studio(page: Page): Promise<void> {
  await script(page, (fake) => fake.reply('export_mix', '/jobs/tema/Noche de estrellas - mezcla.wav'), null);
  await openSession(page, {
    dir: '/jobs/tema',
    input: '/música/Noche de estrellas (Extended Club Mix).flac',
    profile: 'fast',
    format: 'flac',
    stems: STEMS,
    seconds: STEM_SECONDS,
  });
  // The Studio's player (React keeps a component's props on its element's
  // fiber): every stem's length read, no error.
  const read = () =>
    page.evaluate(() => {
      const node = document.querySelector('[data-testid="current-time"]') as (Element & Record<string, unknown>) | null;
      const key = node && Object.keys(node).find((k) => k.startsWith('__reactFiber$'));
      type Player = { tracks: { id: string; length: number | null }[]; getState(): { error: string | null } };
      type Fiber = { memoizedProps?: { player?: Player }; return: Fiber | null };
      for (let f = key ? (node[key] as Fiber | null) : null; f; f = f.return) {
        const player = f.memoizedProps?.player;
        if (player) return { lengths: player.tracks.map((t) => [t.id, t.length]), error: player.getState().error };
      }
      return null;
    });
  await expect
    .poll(read)
    .toEqual({ lengths: Object.keys(STEMS).map((id) => [id, STEM_SECONDS]), error: null });
}

async function trimMode(page: Page): Promise<void> {
  await studio(page);
  await page.keyboard.press('r');
  const start = page.getByRole('textbox', { name: 'Inicio de la exportación' });
  await start.fill('0:20');
  await start.press('Enter');
  await page.evaluate(() =>
    (globalThis as unknown as { __controllers: { separation: { getState(): { trim: { addSilence(stem: string, span: object): void } } } } }).__controllers.separation
      .getState()
      .trim.addSilence('vocals', { start: 150, end: 180 }),
  );
  const lane = page.locator('.lane[data-stem="drums"] .trim-layer');
  await lane.scrollIntoViewIfNeeded();
  const box = await lane.boundingBox();
  if (!box) throw new Error('no drums lane');
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.45, box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
  await page.getByRole('img', { name: /^Selección .* en Batería$/ }).waitFor();
  await page.evaluate(() => globalThis.scrollTo(0, 0));
}

// Titles and the texts under them. The stage lists that only keep room on the
// processing screen (unseen, with no text of their own) are not read.
const STAGE_PAIR: Pair = { within: '.stage-list .stage:not(.room-keep *)', title: '.stage-label', text: '.field-note', mode: 'lines' };
const CARD_PAIR: Pair = { within: '.ai-progress', title: '.kicker', text: '.ai-stage', mode: 'lines' };
const DELETE_PAIR: Pair = { within: '.delete-option', title: 'strong', text: '.field-note', mode: 'lines' };
const ATTACH_PAIR: Pair = { within: '.switch-row', title: 'strong', text: '.field-note', mode: 'lines' };
const WHO_PAIR: Pair = { within: '.menu-who', title: 'strong', text: '.menu-email', mode: 'lines' };
const FOLDER_PAIR: Pair = { within: '.folder-head', title: '.label', text: '.text-button', mode: 'apart' };

interface Scene extends SweepChecks {
  name: string;
  setup?: RootSetup;
  /** The page's time stands at NOW (see NOW); the scene gets a browser of its own, as the clock is the browser's. */
  clock?: boolean;
  /** Runs before the root is mounted. */
  prepare?: (page: Page) => Promise<void>;
  /** Brings the page to the screen. */
  open: (page: Page) => Promise<void>;
  /** Also looked at with the desktop's larger text sizes. */
  zoom?: boolean;
}

/** The queue bar of a running row as wide as its percentage. */
async function queueBarFaults(page: Page): Promise<string[]> {
  const bars = page.locator('.qr.running .qbar');
  const faults: string[] = [];
  for (let i = 0; i < (await bars.count()); i += 1) {
    const { outer, inner, pct } = await bars.nth(i).evaluate((bar) => ({
      outer: bar.getBoundingClientRect().width,
      inner: bar.firstElementChild?.getBoundingClientRect().width ?? 0,
      pct: Number(bar.getAttribute('aria-valuenow')),
    }));
    if (outer < 60 || Math.abs(inner - (outer * pct) / 100) > 1.5) faults.push(`queue bar ${Math.round(inner)} of ${Math.round(outer)} px at ${pct} %`);
  }
  return faults;
}

/**
 * The rail covers the window's height wherever the page is scrolled to, and
 * its column reaches the bottom of the page as a capture of the whole page
 * draws it: the pixel there is the rail's, as on the rail's own free stretch.
 */
async function railFaults(page: Page): Promise<string[]> {
  const box = await page.evaluate(() => {
    const height = document.documentElement.scrollHeight;
    globalThis.scrollTo(0, height);
    const rect = document.querySelector('.rail')?.getBoundingClientRect();
    const out = { top: rect?.top ?? 0, bottom: rect?.bottom ?? 0, window: globalThis.innerHeight, scrolled: globalThis.scrollY, height };
    globalThis.scrollTo(0, 0);
    return out;
  });
  const faults: string[] = [];
  if (box.scrolled === 0 || box.top > 1 || box.bottom < box.window - 1) {
    faults.push(`rail at ${box.top}..${box.bottom} in ${box.window} px, scrolled ${box.scrolled}`);
  }
  const pixel = (y: number) => page.screenshot({ fullPage: true, clip: { x: 4, y, width: 1, height: 1 } });
  if (!(await pixel(300)).equals(await pixel(box.height - 4))) faults.push(`the rail's column stops above the page's bottom at ${box.height} px`);
  return faults;
}

const SCENES: Scene[] = [
  {
    name: 'account-check',
    setup: { holdAccount: true },
    open: (page) => page.getByRole('status').filter({ hasText: 'Comprobando tu cuenta…' }).waitFor(),
  },
  {
    name: 'sign-in',
    zoom: true,
    axeAll: true,
    setup: { account: { signedIn: false } },
    open: (page) => page.getByRole('heading', { name: 'Inicia sesión' }).waitFor(),
    checks: async (page) => {
      const gaps = await page.locator('.auth-card .oauth-button').evaluateAll((buttons) =>
        buttons.slice(1).map((b, i) => b.getBoundingClientRect().top - (buttons[i]?.getBoundingClientRect().bottom ?? 0)),
      );
      // The legal links in the accent text colour, not the browser's own.
      const links = await page.locator('.auth-legal a').evaluateAll((anchors) => anchors.map((a) => getComputedStyle(a).color));
      return [
        ...gaps.filter((gap) => gap < 8).map((gap) => `provider buttons ${gap} px apart`),
        ...links.filter((colour) => colour !== 'rgb(255, 210, 122)').map((colour) => `a legal link in ${colour}`),
      ];
    },
  },
  {
    name: 'sign-in-error',
    axeAll: true,
    setup: { account: { signedIn: false } },
    open: async (page) => {
      await script(page, (fake) => fake.fail('account_login', 'no se pudo abrir el navegador'), null);
      await page.getByRole('button', { name: 'Continuar con Google' }).click();
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'sign-in-no-way-back',
    axeAll: true,
    setup: { account: { signedIn: false } },
    open: async (page) => {
      await page.getByRole('button', { name: 'Continuar con Google' }).click();
      await page.getByRole('heading', { name: 'Termina en tu navegador' }).waitFor();
      await script(page, (fake) => fake.emit('account-login', { status: 'waiting', linkProblem: 'link_not_indexed' }), null);
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'sign-in-waiting',
    axeAll: true,
    setup: { account: { signedIn: false } },
    open: async (page) => {
      await page.getByRole('button', { name: 'Continuar con Microsoft' }).click();
      await page.getByRole('heading', { name: 'Termina en tu navegador' }).waitFor();
    },
    checks: (page) =>
      page.locator('.auth-card').evaluate((card) => {
        const inner = card.getBoundingClientRect();
        const style = getComputedStyle(card);
        const room = inner.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 2;
        return [...card.querySelectorAll('button.button')].flatMap((button) => {
          const faults: string[] = [];
          if (button.getBoundingClientRect().width < room - 1) faults.push(`«${button.textContent}» not full width`);
          const look = getComputedStyle(button);
          // Enabled and not the quiet kind: full opacity and the main text colour.
          if (look.opacity !== '1' || (!button.classList.contains('ghost') && look.color !== 'rgb(237, 238, 240)')) {
            faults.push(`«${button.textContent}» looks disabled`);
          }
          return faults;
        });
      }),
  },
  {
    name: 'sign-in-help',
    axeAll: true,
    setup: { account: { signedIn: false } },
    open: async (page) => {
      await script(page, (fake) => fake.reply('export_diagnostic', '/home/mario/Documentos/trako-diagnostico.txt'), null);
      await page.getByRole('button', { name: '¿Problemas para iniciar sesión?' }).click();
      await page.getByRole('button', { name: 'Guardar diagnóstico' }).click();
      await page.getByRole('button', { name: 'Mostrar el archivo' }).waitFor();
    },
  },
  {
    name: 'engine-setup',
    zoom: true,
    axeAll: true,
    setup: { engine: { ...NOT_INSTALLED, missing: ['engine-cpu-2026.11.zip', 'models-demucs-v4.zip'] } },
    open: async (page) => {
      await page.getByRole('heading', { name: 'Preparando TRAKO' }).waitFor();
      await script(page, (fake) => {
        fake.emit('engine-progress', { file: 'engine-cpu-2026.11.zip', received: 1_288_490_188, total: 2_684_354_560, state: 'downloading' });
      }, null);
      await page.getByText(/de 2,5 GB/).waitFor();
    },
    checks: async (page) => {
      const faults: string[] = [];
      const heading = await page.getByRole('heading', { name: 'Preparando TRAKO' }).evaluate((h) => getComputedStyle(h).color);
      if (heading !== 'rgb(237, 238, 240)') faults.push(`heading colour ${heading}`);
      const mark = await page.locator('.auth-wm:not(.bottom)').evaluate((wm) => parseFloat(getComputedStyle(wm).fontSize));
      if (mark < 60) faults.push(`the top mark is ${mark} px`);
      return [...faults, ...(await brandLineFaults(page))];
    },
  },
  {
    name: 'engine-setup-error',
    axeAll: true,
    setup: { engine: NOT_INSTALLED },
    prepare: (page) => script(page, (fake) => fake.fail('engine_install', 'Ya se está descargando el motor.'), null),
    open: (page) => page.getByRole('button', { name: 'Reintentar' }).waitFor(),
    checks: brandLineFaults,
  },
  {
    name: 'engine-setup-three-rows',
    setup: { engine: { ...NOT_INSTALLED, variant: 'linux-x86_64', missing: ['engine-linux-x86_64.zip', 'models-demucs-v4.zip', 'model-roformer-2026.zip'] } },
    prepare: (page) => script(page, (fake) => fake.fail('engine_install', 'Ya se está descargando el motor.'), null),
    open: (page) => page.getByRole('button', { name: 'Reintentar' }).waitFor(),
    checks: async (page) => {
      const labels = await page.locator('.prep-row-head strong').allTextContents();
      const named = labels.join(' / ') === 'Motor de separación para Linux / Modelos básicos / Modelo de voz';
      return [...(await brandLineFaults(page)), ...(named ? [] : [`the packages read ${labels.join(' / ')}`])];
    },
  },
  {
    name: 'engine-setup-two-rows',
    setup: { engine: { ...NOT_INSTALLED, missing: ['engine-cpu-2026.11.zip', 'models-demucs-v4.zip'] } },
    prepare: (page) =>
      script(page, (fake) => fake.fail('engine_install', 'No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo.'), null),
    open: (page) => page.getByRole('button', { name: 'Reintentar' }).waitFor(),
    checks: brandLineFaults,
  },
  {
    name: 'separate',
    axeAll: true,
    open: (page) => page.getByRole('button', { name: 'Subir canción' }).waitFor(),
    checks: async (page) => [
      ...(await tabStops(page, 'Tipo de separación')),
      ...(await tabStops(page, 'Formato')),
      ...(await uploadTextFaults(page)),
    ],
  },
  {
    name: 'separate-long-name',
    open: async (page) => {
      await script(page, (fake, song) => fake.answerDialog(song), LONG_SONG);
      await page.getByRole('button', { name: 'Subir canción' }).click();
      await page.locator('.upload.filled').waitFor();
    },
    checks: uploadTextFaults,
  },
  {
    name: 'separate-song',
    zoom: true,
    axeAll: true,
    open: async (page) => {
      await script(page, (fake, song) => fake.answerDialog(song), SONGS[1]);
      await page.getByRole('button', { name: 'Subir canción' }).click();
      await script(page, (fake) => fake.answerDialog('/home/mario/Música/Sesiones de DJ exportadas'), null);
      await page.getByRole('button', { name: /Carpeta de la aplicación/ }).click();
      await page.getByRole('button', { name: 'Restablecer' }).waitFor();
      await page.getByText('Opciones avanzadas').click();
      await page.getByRole('radiogroup', { name: 'Calidad' }).waitFor();
    },
    checks: uploadTextFaults,
    pairs: [FOLDER_PAIR],
  },
  {
    name: 'error-notice',
    open: async (page) => {
      await script(page, (fake, song) => fake.answerDialog(song).fail('start_separation', 'El motor no respondió a tiempo.'), SONGS[0]);
      await startChosenSong(page);
      await page.getByRole('button', { name: 'Reportar este problema' }).waitFor();
    },
    checks: closeAtEnd,
  },
  {
    name: 'notice',
    open: async (page) => {
      await page.locator('nav.rail').waitFor();
      await script(page, (fake) => fake.fail('list_media', 'Not a directory').drag('drop', ['/música/otra.mp3', '/música/notas.txt']), null);
      await page.getByRole('status').filter({ hasText: 'Se omitió 1 archivo no compatible.' }).waitFor();
    },
    checks: closeAtEnd,
  },
  {
    // Dropped files whose names are not UTF-8: the others are taken, the refusal says why.
    name: 'drop-refused',
    open: async (page) => {
      await page.locator('nav.rail').waitFor();
      const refused =
        'No se pudieron abrir los archivos: los nombres de «Canci\uFFFDn latin1.mp3» y «Pe\uFFFDa.flac» no están en ' +
        'UTF-8 y la aplicación no puede usarlos. Cámbiales el nombre y vuelve a intentarlo.';
      await script(page, (fake, text) => fake.drag('drop', ['/música/otra.mp3'], text), refused);
      await page.getByRole('alert').filter({ hasText: 'no están en UTF-8' }).waitFor();
    },
    checks: closeAtEnd,
  },
  {
    name: 'separate-multi',
    zoom: true,
    axeAll: true,
    open: async (page) => {
      await page.locator('nav.rail').waitFor();
      await script(page, (fake, paths) => fake.drag('drop', paths), SONGS);
      await page.getByRole('heading', { name: `${SONGS.length} canciones seleccionadas` }).waitFor();
    },
    checks: (page) =>
      page.locator('.home-files').evaluate((box) => {
        const label = box.querySelector('.apply-label')?.getBoundingClientRect();
        const cards = [...box.querySelectorAll('.type-mini-card')].map((card) => card.getBoundingClientRect());
        const faults: string[] = [];
        if (label && cards[0] && label.bottom > cards[0].top + 1) faults.push('"Aplicar a todas" shares a row with the type cards');
        const rows = new Set(cards.map((card) => Math.round(card.top))).size;
        // Five columns, or two below 720 px.
        const expected = globalThis.innerWidth > 720 ? 1 : 3;
        if (rows !== expected) faults.push(`the five type cards lie on ${rows} rows`);
        return faults;
      }),
  },
  {
    name: 'queue-run',
    zoom: true,
    open: async (page) => {
      await runQueue(page, SONGS.slice(0, 3));
      await rail(page, 'Separar');
      await assistantJobs(page);
      await page.locator('.ai-card').nth(2).waitFor();
    },
    checks: queueBarFaults,
    pairs: [CARD_PAIR],
  },
  {
    name: 'topbar-crowded',
    zoom: true,
    setup: { account: { ...ACCOUNT, djName: 'DJ Mario Vega de la Noche' } },
    open: async (page) => {
      await runQueue(page, SONGS.slice(0, 3));
      await rail(page, 'Historial');
      await assistantJobs(page);
      await page.locator('.ai-pill').waitFor();
    },
    checks: topbarEndFaults,
  },
  {
    name: 'processing',
    clock: true,
    open: async (page) => {
      await script(page, (fake, song) => fake.answerDialog(song).reply('start_separation', '/jobs/tema'), SONGS[1]);
      await startChosenSong(page);
      await emitProgress(page, { pct: 30, message: 'Demucs 2/4 · 0:15' });
      await page.getByTestId('processing-status').waitFor();
    },
    checks: statusLineFaults,
    pairs: [STAGE_PAIR],
  },
  {
    // The worker names the premium model in its message, which the line hides.
    name: 'processing-vocals',
    clock: true,
    open: async (page) => {
      await script(page, (fake, song) => fake.answerDialog(song).reply('start_separation', '/jobs/tema'), SONGS[1]);
      await page.getByRole('radiogroup', { name: 'Tipo de separación' }).getByRole('radio', { name: /Voz \+ instrumental/ }).click();
      await startChosenSong(page);
      await emitProgress(page, { pct: 40, message: 'Separando voz e instrumental · Premium · 0:42' });
      await page.getByTestId('processing-status').filter({ hasText: 'Separando voz e instrumental · 0:42' }).waitFor();
    },
    pairs: [STAGE_PAIR],
  },
  {
    name: 'processing-queue',
    clock: true,
    open: processingQueue,
    checks: async (page) => [...(await queueBarFaults(page)), ...(await railFaults(page)), ...(await statusLineFaults(page))],
    pairs: [STAGE_PAIR],
  },
  {
    // No news for 12 s: the note follows the message on its line.
    name: 'processing-queue-silent',
    zoom: true,
    clock: true,
    open: async (page) => {
      await processingQueue(page);
      await standAt(page, 60);
      await page.getByTestId('processing-status').filter({ hasText: 'Separando las pistas · 0:48 · sin noticias hace 12 s' }).waitFor();
    },
    checks: async (page) => [...(await queueBarFaults(page)), ...(await statusLineFaults(page))],
    pairs: [STAGE_PAIR],
  },
  {
    name: 'assistant-focus',
    prepare: holdTimers(HIGHLIGHT_MS),
    open: async (page) => {
      await rail(page, 'Historial');
      await assistantJobs(page);
      await emitProgress(page, { jobId: 'ai-4', stage: 'separate', pct: 10, message: 'Demucs 1/4', ai: { ...AI, outputDir: '/jobs/ai/4' } });
    },
    each: async (page) => {
      await rail(page, 'Historial');
      await page.getByRole('heading', { name: 'Historial' }).waitFor();
      await page.locator('.ai-pill').click();
      await page.locator('.ai-card.card-hl').waitFor();
      await expect.poll(() => focusedCardFaults(page)).toEqual([]);
    },
    checks: focusedCardFaults,
    pairs: [CARD_PAIR],
  },
  {
    name: 'studio',
    zoom: true,
    axeEverySize: true,
    open: async (page) => {
      await studio(page);
      await page.getByRole('button', { name: /^Exportar mezcla/ }).click();
      await page.getByText('Mezcla guardada: Noche de estrellas - mezcla.wav').waitFor();
    },
    checks: laneWaveFaults,
  },
  {
    name: 'studio-trim',
    zoom: true,
    axeAll: true,
    open: trimMode,
    checks: async (page) => [...(await tickFaults(page)), ...(await keyCapFaults(page))],
  },
  {
    name: 'history',
    zoom: true,
    axeEverySize: true,
    open: async (page) => {
      await script(page, (fake, entries) => fake.reply('list_jobs', entries), ENTRIES);
      await rail(page, 'Historial');
      await page.locator('.history-item').nth(1).waitFor();
    },
    checks: (page) =>
      page.locator('.history-item').first().evaluate((item) => {
        const buttons = [...item.querySelectorAll('.history-actions [role=button]')].map((b) => Math.round(b.getBoundingClientRect().top));
        return globalThis.innerWidth >= 980 && new Set(buttons).size > 1 ? ['the actions wrap'] : [];
      }),
  },
  {
    name: 'history-delete',
    zoom: true,
    axeEverySize: true,
    open: async (page) => {
      await script(page, (fake, entries) => fake.reply('list_jobs', entries).reply('job_disk_usage', 1_610_612_736), ENTRIES);
      await rail(page, 'Historial');
      await page.getByRole('button', { name: `Eliminar ${ENTRIES[0]?.songName}` }).click();
      await page.getByText(' · 1,5 GB').waitFor();
    },
    checks: (page) =>
      page.locator('.delete-options').evaluate((box) => {
        const style = getComputedStyle(box);
        return style.borderTopStyle !== 'none' && style.borderTopWidth !== '0px' ? [`the options box has a ${style.borderTopStyle} border`] : [];
      }),
    pairs: [DELETE_PAIR],
  },
  {
    name: 'history-delete-shared',
    axeEverySize: true,
    open: async (page) => {
      await script(page, (fake, entries) => fake.reply('list_jobs', entries).reply('job_disk_usage', 52_428_800), ENTRIES);
      await rail(page, 'Historial');
      await page.getByRole('button', { name: 'Eliminar Bajo profundo' }).click();
      await page.getByText('solo esa persona puede borrar su carpeta').waitFor();
    },
  },
  { name: 'settings-general', open: (page) => settings(page, 'General'), axeEverySize: true },
  { name: 'settings-account', open: (page) => settings(page, 'Cuenta'), axeEverySize: true },
  {
    name: 'settings-ai',
    zoom: true,
    axeEverySize: true,
    open: async (page) => {
      await settings(page, 'Usar con IA');
      await page.getByRole('button', { name: 'Ver cómo', exact: true }).click();
      await page.getByText('"/opt/trako/trako-kovi" --mcp', { exact: true }).waitFor();
    },
  },
  { name: 'settings-privacy', open: (page) => settings(page), axeEverySize: true },
  {
    name: 'settings-diagnostic',
    open: async (page) => {
      await script(page, (fake, path) => fake.reply('export_diagnostic', path), DIAGNOSTIC);
      await settings(page);
      await page.getByRole('button', { name: 'Exportar', exact: true }).click();
      await page.getByRole('status').filter({ hasText: 'Diagnóstico guardado en' }).waitFor();
    },
    axeEverySize: true,
  },
  {
    name: 'settings-about',
    axeEverySize: true,
    open: async (page) => {
      await page.locator('nav.rail').waitFor();
      await page.evaluate(() => {
        (globalThis as unknown as { __fake: { update: unknown } }).__fake.update = new Error('sin red');
      });
      await settings(page, 'Acerca de TRAKO');
      await page.getByRole('button', { name: 'Buscar actualizaciones' }).click();
      await page.getByText('No se pudo buscar actualizaciones ahora. Inténtalo de nuevo más tarde.').waitFor();
    },
    checks: async (page) => {
      const box = page.getByText('No se pudo buscar actualizaciones ahora. Inténtalo de nuevo más tarde.');
      const [role, cls] = await box.evaluate((p) => [p.getAttribute('role'), p.className]);
      return role === 'alert' && cls === 'form-error' ? [] : [`a failed check shows as ${role} ${cls}`];
    },
  },
  {
    name: 'system',
    zoom: true,
    open: async (page) => {
      await page.getByRole('button', { name: 'Aceleración por GPU activa' }).click();
      await page.getByRole('dialog', { name: 'Cómo trabaja tu equipo.' }).waitFor();
    },
  },
  ...FAILED_CHECKS.map(
    (check): Scene => ({
      name: `system-${check.name}`,
      setup: { tools: { ...FAILED_TOOLS, ...check.tools } },
      open: async (page) => {
        await page.getByRole('button', { name: 'Revisar el equipo' }).click();
        const dialog = page.getByRole('dialog', { name: 'Cómo trabaja tu equipo.' });
        await dialog.waitFor();
        // The system's own words wait behind the disclosure; open, they show whole.
        if (check.detail) await dialog.getByText('Detalle técnico').click();
      },
      checks: (page) => checkHintFaults(page, check.text, check.detail),
    }),
  ),
  {
    name: 'report',
    zoom: true,
    open: async (page) => {
      await settings(page);
      await page.getByRole('button', { name: 'Reportar', exact: true }).click();
      await page.getByRole('dialog', { name: 'Reportar un problema' }).waitFor();
    },
    pairs: [ATTACH_PAIR],
  },
  {
    name: 'report-sent',
    open: async (page) => {
      await script(page, (fake) => fake.reply('report_problem', { reference: 'TR-7F3K9Q' }), null);
      await settings(page);
      await page.getByRole('button', { name: 'Reportar', exact: true }).click();
      await page.getByRole('textbox', { name: '¿Qué pasó?' }).fill('Se quedó en 72 % y luego dio error.');
      await page.getByRole('button', { name: 'Enviar reporte' }).click();
      await page.getByRole('heading', { name: 'Reporte enviado' }).waitFor();
    },
  },
  {
    name: 'update-gate',
    zoom: true,
    setup: { policy: { ...POLICY, minimumVersion: '0.2.3', latestVersion: '0.3.0' } },
    open: (page) => page.getByRole('dialog', { name: 'Actualiza TRAKO para seguir' }).waitFor(),
    checks: stillUnderGate,
  },
  {
    name: 'update-gate-failed',
    setup: { policy: { ...POLICY, minimumVersion: '0.2.3', latestVersion: '0.3.0' } },
    open: async (page) => {
      const gate = page.getByRole('dialog', { name: 'Actualiza TRAKO para seguir' });
      // From the keyboard: the main button keeps the focus, and its ring shows.
      await gate.getByRole('button', { name: 'Actualizar ahora' }).press('Enter');
      await gate.getByRole('button', { name: 'Reintentar' }).waitFor();
    },
    checks: async (page) => [
      ...(await stillUnderGate(page)),
      ...(await page.locator('.update-gate .dialog-modal').evaluate((box) => {
        const copy = box.querySelector('.dialog-copy')?.getBoundingClientRect();
        const alert = box.querySelector('[role="alert"]')?.getBoundingClientRect();
        const focused = document.activeElement;
        if (!copy || !alert || !focused?.matches('.update-actions button:focus-visible')) return ['no alert, or no focus ring on the main button'];
        const style = getComputedStyle(focused);
        const ring = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
        const above = alert.top - copy.bottom;
        const below = focused.getBoundingClientRect().top - alert.bottom;
        const faults: string[] = [];
        // The alert stands as far from the buttons as the text from the alert.
        if (Math.abs(below - above) > 1) faults.push(`the alert is ${Math.round(above)} px under the text and ${Math.round(below)} px over the buttons`);
        if (below - ring < 8) faults.push(`the focus ring of «${focused.textContent}» is ${Math.round(below - ring)} px from the alert`);
        return faults;
      })),
    ],
  },
  {
    name: 'update-gate-packaged',
    setup: { policy: { ...POLICY, minimumVersion: '0.2.3', latestVersion: '0.3.0' } },
    prepare: asSystemPackage,
    open: (page) => page.getByRole('button', { name: 'Descargar la versión 0.3.0' }).waitFor(),
    checks: stillUnderGate,
  },
  {
    // A system package with a newer version out, none forced: the notice does not block.
    name: 'update-notice-packaged',
    axeEverySize: true,
    setup: { policy: { ...POLICY, minimumVersion: '0.2.0', latestVersion: '0.3.1' } },
    prepare: asSystemPackage,
    open: (page) => page.getByText('Hay una versión nueva de TRAKO (0.3.1).', { exact: false }).waitFor(),
  },
  {
    name: 'settings-about-packaged',
    axeEverySize: true,
    setup: { policy: { ...POLICY, minimumVersion: '0.2.0', latestVersion: '0.3.1' } },
    prepare: asSystemPackage,
    open: async (page) => {
      await page.locator('nav.rail').waitFor();
      await settings(page, 'Acerca de TRAKO');
      await page.getByText('TRAKO se instaló con el gestor de paquetes del sistema', { exact: false }).waitFor();
      await page.getByRole('button', { name: 'Buscar actualizaciones' }).click();
      await page.getByText('Hay una versión nueva (0.3.1). Instálala con', { exact: false }).waitFor();
    },
  },
  {
    name: 'update-installing',
    prepare: (page) =>
      page.evaluate(() => {
        const fake = (globalThis as unknown as { __fake: { update: unknown; holdInstall: boolean; updateEvents: unknown[] } }).__fake;
        fake.update = { version: '0.3.0', currentVersion: '0.2.2' };
        fake.holdInstall = true;
        fake.updateEvents = [{ event: 'start', contentLength: 1000 }, { event: 'progress', chunkLength: 420 }];
      }),
    open: (page) => page.getByText('Descargando la actualización… 42 %').waitFor(),
    checks: stillUnderGate,
  },
  {
    name: 'account-menu',
    zoom: true,
    open: async (page) => {
      await page.getByRole('button', { name: /dj_mario-vega/ }).click();
      await page.getByRole('menu', { name: 'Tu cuenta' }).waitFor();
    },
    pairs: [WHO_PAIR],
  },
  {
    name: 'account-menu-long-address',
    setup: { account: { ...ACCOUNT, email: 'mario.vega.martinez.sesiones.de.verano@produccionesdelanoche.example.com' } },
    open: async (page) => {
      await page.getByRole('button', { name: /dj_mario-vega/ }).click();
      await page.getByRole('menu', { name: 'Tu cuenta' }).waitFor();
    },
    checks: (page) =>
      page.locator('.menu-email').evaluate((email) => (email.scrollWidth > email.clientWidth ? [] : ['the address is not cut at all'])),
    pairs: [WHO_PAIR],
  },
  {
    name: 'toast',
    zoom: true,
    prepare: holdTimers(READY_TOAST_MS),
    open: async (page) => {
      await runQueue(page, SONGS.slice(0, 2));
      await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/q/stems/vocals.flac' } });
      await emitProgress(page, { stage: 'finished', pct: 100 });
      await page.locator('.toast').waitFor();
    },
  },
];

/**
 * The dialog's hint is the sentence; the system's text shows only inside the
 * opened disclosure, and nowhere else in the dialog.
 */
function checkHintFaults(page: Page, text: string, detail: string | null): Promise<string[]> {
  return page.getByRole('dialog', { name: 'Cómo trabaja tu equipo.' }).evaluate(
    (dialog, want) => {
      const faults: string[] = [];
      const hint = dialog.querySelector('.check-hint > .field-note')?.textContent ?? '';
      if (hint !== want.text) faults.push(`the hint reads «${hint}»`);
      const disclosure = dialog.querySelector<HTMLDetailsElement>('.check-detail');
      if (want.detail === null) {
        if (disclosure) faults.push('a disclosure with no system text');
        return faults;
      }
      if (!disclosure?.open || disclosure.querySelector('p')?.textContent !== want.detail) faults.push('no open disclosure with the system text');
      const walker = document.createTreeWalker(dialog, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if ((node.textContent ?? '').includes(want.detail) && !node.parentElement?.closest('.check-detail')) {
          faults.push(`the system text shows outside the disclosure: «${node.textContent}»`);
        }
      }
      return faults;
    },
    { text, detail },
  );
}

/** The page under the update gate does not move when the wheel turns over the gate's backdrop. */
async function stillUnderGate(page: Page): Promise<string[]> {
  const size = page.viewportSize();
  if (!size) return ['no window size'];
  await page.mouse.move(size.width - 10, size.height - 10);
  await page.mouse.wheel(0, 400);
  await page.waitForTimeout(100);
  const scrolled = await page.evaluate(() => globalThis.scrollY);
  await page.evaluate(() => globalThis.scrollTo(0, 0));
  return scrolled === 0 ? [] : [`the page scrolls ${scrolled} px under the gate`];
}

/**
 * Key caps whose letter could be read as a digit: in the key cap's face the
 * letter O is no wider or narrower than a zero (as in a mono face).
 */
function keyCapFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const measure = document.createElement('canvas').getContext('2d');
    const caps = [...document.querySelectorAll('kbd')].filter((kbd) => /^[A-Z]$/.test((kbd.textContent ?? '').trim()));
    if (!measure || caps.length === 0) return ['no letter key caps'];
    return caps.flatMap((kbd) => {
      const style = getComputedStyle(kbd);
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const letter = measure.measureText('O').width;
      const zero = measure.measureText('0').width;
      return Math.abs(letter - zero) >= 0.1 * zero ? [] : [`the key cap «${kbd.textContent}» is set in a face whose O is as wide as its 0 (${style.fontFamily})`];
    });
  });
}

/** The close button of each bar over the screen sits at the bar's end. */
function closeAtEnd(page: Page): Promise<string[]> {
  return page.locator('.workspace > .notice').evaluateAll((bars) =>
    bars.length === 0
      ? ['no bar']
      : bars.flatMap((bar) => {
          const close = bar.querySelector(':scope > .icon-button:last-child');
          const style = getComputedStyle(bar);
          const end = bar.getBoundingClientRect().right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
          const gap = close ? end - close.getBoundingClientRect().right : -1;
          return gap >= 0 && gap <= 1 ? [] : [`the close button of «${bar.textContent}» is ${Math.round(gap)} px from the bar's end`];
        }),
  );
}

/** The top bar's end group keeps to the right edge, on every row it takes. */
function topbarEndFaults(page: Page): Promise<string[]> {
  return page.locator('.topbar').evaluate((bar) => {
    const end = bar.querySelector('.topbar-end');
    if (!end) return ['no end group'];
    const edge = bar.getBoundingClientRect().right - parseFloat(getComputedStyle(bar).paddingRight);
    // Items that overlap vertically share a row.
    const rows: { top: number; bottom: number; right: number }[] = [];
    for (const item of end.children) {
      const box = item.getBoundingClientRect();
      const row = rows.find((r) => box.top < r.bottom && box.bottom > r.top);
      if (row) row.right = Math.max(row.right, box.right);
      else rows.push({ top: box.top, bottom: box.bottom, right: box.right });
    }
    return rows.flatMap((row) =>
      Math.abs(row.right - edge) <= 1
        ? []
        : [`the end group's row at ${Math.round(row.top)} ends at ${Math.round(row.right)}, the bar's edge at ${Math.round(edge)}`],
    );
  });
}

/** The drop zone's texts keep clear of its rounded border. */
function uploadTextFaults(page: Page): Promise<string[]> {
  return page.locator('.upload').evaluate((card) => {
    const box = card.getBoundingClientRect();
    return [...card.children].flatMap((child) => {
      const inner = child.getBoundingClientRect();
      const room = Math.min(inner.left - box.left, box.right - inner.right);
      return room >= 16 ? [] : [`«${child.textContent}» is ${Math.round(room)} px from the drop zone's border`];
    });
  });
}

/** The brand line under the setup card stays clear of it. */
function brandLineFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const card = document.querySelector('.prep-card')?.getBoundingClientRect();
    const line = document.querySelector('.auth-brandline')?.getBoundingClientRect();
    if (!card || !line) return ['no setup card or brand line'];
    const gap = line.top - card.bottom;
    return gap >= 12 ? [] : [`the brand line at ${Math.round(line.top)}..${Math.round(line.bottom)} is ${Math.round(gap)} px under the card ending at ${Math.round(card.bottom)}`];
  });
}

/** The highlighted assistant card lies whole inside its list and the window. */
function focusedCardFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const card = document.querySelector('.ai-card.card-hl')?.getBoundingClientRect();
    const list = document.querySelector('.queue-list')?.getBoundingClientRect();
    if (!card || !list) return ['no highlighted card'];
    const faults: string[] = [];
    if (card.top < list.top - 1 || card.bottom > list.bottom + 1) faults.push(`card ${Math.round(card.top)}..${Math.round(card.bottom)} in list ${Math.round(list.top)}..${Math.round(list.bottom)}`);
    if (card.top < -1 || card.bottom > globalThis.innerHeight + 1) faults.push(`card ${Math.round(card.top)}..${Math.round(card.bottom)} in a ${globalThis.innerHeight} px window`);
    return faults;
  });
}

/** A radio group is one stop of the Tab key. */
async function tabStops(page: Page, group: string): Promise<string[]> {
  const stops = await page.getByRole('radiogroup', { name: group }).evaluate(
    (element) => [...element.querySelectorAll('[role="radio"]')].filter((radio) => (radio as HTMLElement).tabIndex >= 0 && !(radio as HTMLButtonElement).disabled).length,
  );
  return stops === 1 ? [] : [`${group}: ${stops} tab stops`];
}

/**
 * Opens the scene's screen at the window's usual size and returns what
 * `look` finds there; the page causes no trouble meanwhile.
 */
async function lookAt(scene: Scene, look: (page: Page) => Promise<string[]>): Promise<string[]> {
  const browser = scene.clock ? await launchBrowser() : null;
  try {
    const prepare = async (page: Page) => {
      if (scene.clock) {
        await page.clock.setFixedTime(NOW);
        await holdPageTime(page);
      }
      await scene.prepare?.(page);
    };
    const { page, problems } = await openRoot(browser ? { ...harness, browser } : harness, scene.setup, { stemSeconds: STEM_SECONDS, prepare });
    await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
    await scene.open(page);
    const faults = await look(page);
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
    return faults;
  } finally {
    await browser?.close();
  }
}

describe.each(SCENES)('$name', (scene) => {
  it('fits the window at 1200×820, 980×700 and 700×800', async () => {
    expect(await lookAt(scene, (page) => sweep(page, scene.name, scene))).toEqual([]);
  });

  it.runIf(scene.zoom)('fits at text sizes 1.25, 1.5 and 2 in windows of 1200×820 and 980×700, and at any width between', async () => {
    expect(await lookAt(scene, (page) => zoomSweep(page, scene.name, scene))).toEqual([]);
  });
});
