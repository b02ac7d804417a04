// SPDX-License-Identifier: MIT
// The application frame: navigation rail, top bar and workspace. The screens
// mount into the workspace.
import type { ReactNode } from 'react';
import { inDesktopShell } from './bridge/shell';
import { appLogoUrl } from './common/assets';
import { Wordmark } from './common/widgets';
import { Icon, type IconName } from './ui/icons';

interface RailEntry {
  icon: IconName;
  label: string;
  title: string;
  /** Nothing to show in the Studio until a song is separated or a session opened. */
  disabled?: boolean;
}

const RAIL: readonly RailEntry[] = [
  { icon: 'plus', label: 'Separar', title: 'Separar una canción nueva' },
  { icon: 'sliders', label: 'Estudio', title: 'Estudio · separa una canción primero', disabled: true },
  { icon: 'history', label: 'Historial', title: 'Historial' },
];

function RailButton({ entry, selected }: { entry: RailEntry; selected: boolean }) {
  return (
    <button
      type="button"
      className={selected ? 'rail-button selected' : 'rail-button'}
      title={entry.title}
      aria-current={selected ? 'page' : undefined}
      disabled={entry.disabled}
    >
      <Icon name={entry.icon} size={20} />
      <span className="rail-label">{entry.label}</span>
    </button>
  );
}

export function AppFrame({ children }: { children?: ReactNode }) {
  return (
    <div className="app-shell">
      <a className="skip-link" href="#workspace">
        Ir al contenido
      </a>
      <nav className="rail" aria-label="Navegación">
        <img className="brand-mark" src={appLogoUrl} width={40} height={40} alt="" draggable={false} />
        {RAIL.map((entry, i) => (
          <RailButton key={entry.label} entry={entry} selected={i === 0} />
        ))}
        <div className="rail-spacer" />
        <RailButton entry={{ icon: 'settings', label: 'Ajustes', title: 'Ajustes' }} selected={false} />
      </nav>
      <div className="app-content">
        <header className="topbar">
          <div className="topbar-start">
            <Wordmark />
          </div>
          <div className="topbar-end" />
        </header>
        <main id="workspace" className="workspace" tabIndex={-1}>
          {!inDesktopShell() && (
            <p className="notice" role="status">
              <Icon name="info" size={17} />
              Vista en navegador. Usa la aplicación de escritorio para importar y separar tus archivos.
            </p>
          )}
          {children}
        </main>
      </div>
    </div>
  );
}
