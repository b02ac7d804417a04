// SPDX-License-Identifier: MIT
// Which screen the workspace shows and how the rail marks its buttons.
import { Store } from '../controllers/store';
import { shownFileName } from '../domain/media';
import type { Screen } from '../queue/assistant';
import type { QueueItem } from '../queue/queue';
import type { IconName } from '../ui/icons';

export type { Screen };

export interface ScreenInputs {
  foregroundRunning: boolean;
  queueOn: boolean;
  watching: boolean;
  hasStems: boolean;
}

export interface RootFlags {
  history: boolean;
  home: boolean;
}

/** First match wins. */
export function screenFor(s: ScreenInputs, flags: RootFlags): Screen {
  if (s.foregroundRunning) return 'processing';
  if (flags.history) return 'history';
  if (s.queueOn && s.watching) return 'processing';
  if (s.hasStems && !flags.home) return 'studio';
  return 'home';
}

export type RailId = 'separate' | 'studio' | 'history' | 'settings';

export interface RailButton {
  id: RailId;
  icon: IconName;
  label: string;
  title: string;
  selected: boolean;
  disabled: boolean;
}

/** The rail's four buttons, top to bottom (the spacer stands before "Ajustes"). */
export function railButtons(
  s: Pick<ScreenInputs, 'foregroundRunning' | 'hasStems'>,
  screen: Screen,
  settingsOpen: boolean,
): RailButton[] {
  const fg = s.foregroundRunning;
  return [
    {
      id: 'separate',
      icon: 'plus',
      label: 'Separar',
      title: 'Separar una canción nueva',
      selected: screen === 'home' || (screen === 'processing' && !fg),
      disabled: fg,
    },
    {
      id: 'studio',
      icon: 'sliders',
      label: 'Estudio',
      title: s.hasStems || fg ? 'Estudio' : 'Estudio · separa una canción primero',
      selected: screen === 'studio' || (screen === 'processing' && fg),
      disabled: !s.hasStems && !fg,
    },
    {
      id: 'history',
      icon: 'history',
      label: 'Historial',
      title: fg ? 'Historial · espera a que termine la separación' : 'Historial',
      selected: screen === 'history',
      disabled: fg,
    },
    { id: 'settings', icon: 'settings', label: 'Ajustes', title: 'Ajustes', selected: settingsOpen, disabled: false },
  ];
}

/** How long the ready toast stays without action. */
export const READY_TOAST_MS = 9_000;


export interface ScreenNameInputs {
  foregroundRunning: boolean;
  queueOn: boolean;
  queue: readonly QueueItem[];
  jobPath: string;
  inputPath: string;
  stems: Readonly<Record<string, string>>;
  displayStems: readonly string[];
}

/** What a screen reader is told when the workspace shows `screen`: its name and what it holds. */
export function screenName(screen: Screen, s: ScreenNameInputs): string {
  switch (screen) {
    case 'processing':
      // The song's place follows with its stage.
      if (!s.foregroundRunning && s.queueOn) return 'Progreso de la cola.';
      return s.jobPath === '' ? 'Separando.' : `Separando «${shownFileName(s.jobPath)}».`;
    case 'studio': {
      const lanes = s.displayStems.filter((id) => s.stems[id]).length;
      const song = s.inputPath === '' ? 'sesión' : `«${shownFileName(s.inputPath)}»`;
      return `Estudio: ${song}, ${lanes} ${lanes === 1 ? 'pista' : 'pistas'}.`;
    }
    case 'history':
      return 'Historial de sesiones.';
    default:
      return 'Separar una canción.';
  }
}

export interface NavigationInputs {
  getState(): { hasStems: boolean };
  subscribe(listener: () => void): () => void;
  watchProgress(watching: boolean): void;
}

/**
 * The root's two flags and the moves between the screens. The flags change
 * before the controller's watch, so that no screen between the one left and
 * the one chosen is ever the workspace's (and named).
 */
export class Navigation extends Store<RootFlags> {
  constructor(private readonly separation: NavigationInputs) {
    super({ history: false, home: false });
    // A result or a session that arrives brings the Studio forward.
    let hadStems = separation.getState().hasStems;
    const release = separation.subscribe(() => {
      const hasStems = separation.getState().hasStems;
      if (hasStems && !hadStems && this.getState().home) this.publish({ ...this.getState(), home: false });
      hadStems = hasStems;
    });
    this.onDispose(release);
  }

  readonly showStudio = (): void => {
    this.publish({ history: false, home: false });
    this.separation.watchProgress(false);
  };

  readonly showSeparate = (): void => {
    this.publish({ history: false, home: true });
    this.separation.watchProgress(false);
  };

  readonly showHistory = (): void => {
    this.publish({ ...this.getState(), history: true });
    this.separation.watchProgress(false);
  };

  /** The progress of a queue: watched first, as the History still shows. */
  readonly showProgress = (): void => {
    this.separation.watchProgress(true);
    this.publish({ ...this.getState(), history: false });
  };
}
