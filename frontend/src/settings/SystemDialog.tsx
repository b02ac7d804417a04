// SPDX-License-Identifier: MIT
// "TU EQUIPO": how this computer processes audio, from the last tool check.
import type { SeparationController } from '../controllers/SeparationController';
import { useStore } from '../controllers/store';
import { DialogFrame } from '../common/widgets';
import { engineStatusLine } from '../domain/tools';
import { checkMessage } from '../progress/friendly';
import { Icon } from '../ui/icons';

interface Props {
  controller: SeparationController;
  onClose: () => void;
}

type Availability = 'checking' | 'unchecked' | boolean;

function availabilityText(value: Availability): { text: string; className?: string } {
  if (value === 'checking') return { text: '…' };
  if (value === 'unchecked') return { text: 'Sin comprobar' };
  return value ? { text: 'Disponible', className: 'ok' } : { text: 'No disponible', className: 'subdued' };
}

function Row({ label, value }: { label: string; value: Availability }) {
  const shown = availabilityText(value);
  return (
    <div>
      <dt>{label}</dt>
      <dd className={shown.className}>{shown.text}</dd>
    </div>
  );
}

/**
 * The check's words. A failure's system text (English, naming a library)
 * waits behind a disclosure for a problem report instead of being the hint.
 */
function CheckHint({ message }: { message: string }) {
  const shown = checkMessage(message);
  return (
    <div className="check-hint">
      <p className="field-note">{shown.text}</p>
      {shown.detail !== null && (
        <details className="check-detail">
          <summary>Detalle técnico</summary>
          <p className="mono">{shown.detail}</p>
        </details>
      )}
    </div>
  );
}

export function SystemDialog({ controller, onClose }: Props) {
  const { tools, checking, running, desktop } = useStore(controller);
  const summary = checking ? 'Comprobando…' : tools ? engineStatusLine(tools, desktop, false) : 'Sin comprobar';
  const state = (available: boolean): Availability => (checking ? 'checking' : tools ? available : 'unchecked');
  return (
    <DialogFrame className="system-dialog" labelledBy="system-title" onClose={onClose}>
      <div className="dialog-heading">
        <p className="eyebrow">TU EQUIPO</p>
        <form method="dialog">
          <button type="submit" className="icon-button" aria-label="Cerrar">
            ×
          </button>
        </form>
      </div>
      <h2 id="system-title">Cómo trabaja tu equipo.</h2>
      <p className="dialog-copy">
        El audio se procesa en tu ordenador. El rendimiento depende del tipo de separación, la duración y el equipo.
      </p>
      {desktop ? (
        <>
          <div className="engine-summary">
            <Icon name="cpu" size={27} />
            <div>
              <strong>{summary}</strong>
              <p>{tools?.gpuName || 'Procesamiento local'}</p>
            </div>
          </div>
          <dl className="system-list">
            <Row label="Lectura de audio y vídeo" value={state(tools?.ffmpeg === true)} />
            <Row label="Componente de separación" value={state(tools?.python === true && tools?.worker === true)} />
          </dl>
          {tools?.message ? <CheckHint message={tools.message} /> : null}
          {tools?.device === 'cpu' && (
            <p className="notice warning">
              El procesamiento en CPU puede tardar. La calidad Rápida reduce el tiempo de procesamiento.
            </p>
          )}
          <div>
            {/* While a check runs it is unavailable but keeps the keyboard focus. */}
            <button
              type="button"
              className="button secondary"
              disabled={running}
              aria-disabled={checking || undefined}
              onClick={() => {
                if (!checking) void controller.refreshTools();
              }}
            >
              <Icon name="refresh" size={16} />
              Volver a comprobar
            </button>
          </div>
        </>
      ) : (
        <p className="notice warning">
          Estás viendo la interfaz en un navegador. Abre la aplicación de escritorio para acceder a tus archivos y separar audio.
        </p>
      )}
      <details className="setup-help">
        <summary>Cómo funciona</summary>
        <p>
          El instalador completo incluye el motor y los modelos. Elige una canción y pulsa Separar: la aplicación utiliza
          automáticamente los componentes disponibles en tu equipo.
        </p>
        <p>
          Si el motor no está disponible, vuelve a ejecutar el instalador completo para reparar la aplicación. No necesitas
          instalar programas ni configurar el motor por separado.
        </p>
        <p>
          La separación puede conservar restos de instrumentos, reverberación o efectos. Escucha el resultado antes de usarlo en
          una sesión.
        </p>
      </details>
    </DialogFrame>
  );
}
