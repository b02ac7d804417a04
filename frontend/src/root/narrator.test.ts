// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountControllerState } from '../controllers/AccountController';
import type { EngineSetupState } from '../controllers/EngineSetupController';
import { FINISHED_TEXT, READY_ONE_TEXT, type SeparationState } from '../controllers/SeparationController';
import { GATHER_MS, announce, announceTo } from '../ui/announcer';
import { Narrator, chosenNews } from './narrator';
import type { RootFlags } from './navigation';

/** A state holder whose state the test sets. */
function holder<S>(state: S) {
  return {
    state,
    getState() {
      return this.state;
    },
  };
}

const SIGNED_IN = { loaded: true, notice: null, state: { signedIn: true, email: 'dj@example.com', djName: 'DJ Prueba' } };
const SIGNED_OUT = { ...SIGNED_IN, state: { signedIn: false, email: null, djName: null } };
const IDLE = {
  foregroundRunning: false,
  queueOn: false,
  watching: false,
  hasStems: false,
  running: false,
  cancelling: false,
  activeModel: 'fast',
  stage: 'idle',
  pct: 0,
  statusText: '',
  queue: [],
  workerNotice: null,
  error: null,
  notice: null,
  inputPath: '',
  jobPath: '',
  stems: {},
  displayStems: [],
};
const FINISHED = {
  ...IDLE,
  hasStems: true,
  statusText: FINISHED_TEXT,
  inputPath: '/m/Tres.mp3',
  stems: { vocals: '/j/vocals.flac' },
  displayStems: ['vocals'],
};

function road() {
  const account = holder(SIGNED_IN as unknown as AccountControllerState);
  const setup = holder({ loaded: true, needsInstall: false } as unknown as EngineSetupState);
  const separation = holder(IDLE as unknown as SeparationState);
  const navigation = holder<RootFlags>({ history: false, home: false });
  const narrator = new Narrator({ account, setup, separation, navigation });
  const set = {
    account: (patch: object) => (account.state = { ...account.state, ...patch } as AccountControllerState),
    separation: (patch: object) => (separation.state = { ...separation.state, ...patch } as SeparationState),
    setup: (patch: object) => (setup.state = { ...setup.state, ...patch } as EngineSetupState),
    navigation: (patch: Partial<RootFlags>) => (navigation.state = { ...navigation.state, ...patch }),
  };
  return { narrator, set };
}

describe('the narrator', () => {
  let said: string[];
  let restore: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    said = [];
    restore = announceTo((text) => said.push(text));
  });
  afterEach(() => {
    vi.advanceTimersByTime(GATHER_MS);
    restore();
    vi.useRealTimers();
  });

  it('says a new screen at once with the end that brought it, and a state seen again says nothing', () => {
    const { narrator, set } = road();
    narrator.update();
    expect(said).toEqual(['Separar una canción.']);
    set.separation({ ...FINISHED, error: 'No se pudo abrir la carpeta: /j.' });
    narrator.update();
    // No wait: the screen's many accessibility events follow right after.
    expect(said.at(-1)).toBe(
      'Separación terminada. Tus pistas están listas para escuchar. No se pudo abrir la carpeta: /j. Estudio: «Tres.mp3», 1 pista.',
    );
    narrator.update();
    vi.advanceTimersByTime(GATHER_MS);
    expect(said).toHaveLength(2);
  });

  it('brings no old news after a sign-out and a sign-in: only the sign-in and the screen', () => {
    const { narrator, set } = road();
    set.separation({ ...FINISHED, error: 'No se pudo abrir la carpeta: /j.', notice: 'Se omitió 1 archivo no compatible.' });
    narrator.update();
    set.account(SIGNED_OUT);
    narrator.update();
    set.account(SIGNED_IN);
    narrator.update();
    vi.advanceTimersByTime(GATHER_MS);
    expect(said.slice(1)).toEqual(['Sesión cerrada. Inicia sesión para seguir.', 'Sesión iniciada como DJ Prueba. Estudio: «Tres.mp3», 1 pista.']);
  });

  it('says news that changes no screen a moment later, gathered', () => {
    const { narrator, set } = road();
    narrator.update();
    set.separation({ inputPath: '/m/Uno.mp3', statusText: READY_ONE_TEXT });
    narrator.update();
    expect(said).toEqual(['Separar una canción.']);
    vi.advanceTimersByTime(GATHER_MS);
    expect(said.at(-1)).toBe('Canción elegida: «Uno.mp3».');
  });

  it("drops the set-up's milestone not yet said once TRAKO is ready", () => {
    const { narrator, set } = road();
    set.setup({ needsInstall: true });
    narrator.update();
    announce('Modelos básicos: 75 %, quedan menos de 1 min.', 'news', 'setup');
    set.setup({ needsInstall: false });
    narrator.update();
    vi.advanceTimersByTime(GATHER_MS);
    expect(said).toEqual(['TRAKO está listo para separar. Separar una canción.']);
  });
});

describe('the songs chosen, as told', () => {
  it.each([
    [['/m/Uno.mp3'], 1, false, 'Canción elegida: «Uno.mp3».'],
    [['/m/Uno.mp3', '/m/Dos.mp3'], 2, false, '2 canciones elegidas: «Uno.mp3» y «Dos.mp3».'],
    [['/m/Tres.mp3'], 3, false, '3 canciones elegidas: «Tres.mp3».'],
    [['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3'], 4, false, '4 canciones elegidas.'],
    [['/m/Uno.mp3'], 3, true, 'Añadida a la cola: «Uno.mp3».'],
    [['/m/Uno.mp3', '/m/Dos.mp3'], 4, true, '2 canciones añadidas a la cola.'],
    [[], 2, false, null],
  ])('%j of %i, queue started %s', (added, total, started, text) => {
    expect(chosenNews(added, total, started)).toBe(text);
  });
});
