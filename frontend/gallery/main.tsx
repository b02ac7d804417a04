// SPDX-License-Identifier: MIT
// A page of the shared widgets and component classes, for the browser tests and
// for looking at the stylesheet. It is built apart and never shipped.
import { StrictMode, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../src/styles/app.css';
import { BrandLogo, BrandMark, DialogFrame, ExternalLink, ToggleSwitch, Wordmark } from '../src/common/widgets';
import { MAKER_TERMS_URL } from '../src/common/config';
import { STEM_CATALOG } from '../src/domain/stems';
import { Icon, ICON_NAMES } from '../src/ui/icons';

type Log = { closes: number; toggles: boolean[] };
const log: Log = { closes: 0, toggles: [] };
(globalThis as { __galleryLog?: Log }).__galleryLog = log;

function Gallery() {
  const [dialogOpen, setDialogOpen] = useState(false);
  const [on, setOn] = useState(false);
  return (
    <div className="workspace">
      <section className="panel" style={{ padding: 20 }} data-testid="brand">
        <Wordmark />
        <BrandMark size={24} />
        <BrandLogo size={40} />
      </section>

      <section className="panel" style={{ padding: 20, display: 'flex', gap: 12, flexWrap: 'wrap' }}>
        <button type="button" className="button">Normal</button>
        <button type="button" className="button primary">Primario</button>
        <button type="button" className="button danger">Peligro</button>
        <button type="button" className="button ghost">Fantasma</button>
        <button type="button" className="button" disabled data-testid="disabled-button">
          Desactivado
        </button>
        <button type="button" className="cta" disabled data-testid="disabled-cta">
          Separar 4 pistas
        </button>
        <button type="button" className="chip selected">Acapella</button>
        <button type="button" className="chip">Completa</button>
        <ToggleSwitch
          checked={on}
          label="Enviar informes de errores"
          onChange={(next) => {
            log.toggles.push(next);
            setOn(next);
          }}
        />
        <ToggleSwitch checked label="Bloqueado" onChange={() => undefined} disabled />
        <ExternalLink href={MAKER_TERMS_URL} className="link">
          Términos y Condiciones
        </ExternalLink>
        <button type="button" className="button" onClick={() => setDialogOpen(true)}>
          Abrir diálogo
        </button>
      </section>

      <p className="notice error" role="alert">
        <Icon name="info" size={18} /> No se pudo separar: GPU sin memoria.
      </p>
      <p className="notice">Se omitió 1 archivo no compatible.</p>

      <section className="panel progress-panel">
        <span className="kicker">ETAPA 2 DE 3</span>
        <h2>Separar pistas</h2>
        <div className="progress-track">
          <div style={{ width: '42%' }} />
        </div>
        <ol className="stage-list">
          <li className="stage done">
            <span className="stage-badge">
              <Icon name="check" size={14} />
            </span>
            Preparar audio
          </li>
          <li className="stage now">
            <span className="stage-badge">2</span>Separar pistas
          </li>
          <li className="stage">
            <span className="stage-badge">3</span>Guardar pistas
          </li>
        </ol>
      </section>

      <section className="panel" style={{ padding: 20, display: 'grid', gap: 8 }}>
        {STEM_CATALOG.map((stem) => (
          <div key={stem.id} style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <span className="swatch" style={{ ['--lane' as string]: stem.color }} />
            {stem.label}
          </div>
        ))}
      </section>

      <section className="panel" style={{ padding: 20, display: 'flex', gap: 14, flexWrap: 'wrap' }} data-testid="icons">
        {ICON_NAMES.map((name) => (
          <span key={name} title={name}>
            <Icon name={name} size={24} />
          </span>
        ))}
      </section>

      {dialogOpen && (
        <DialogFrame
          className="dialog-modal"
          labelledBy="gallery-dialog-title"
          onClose={() => {
            log.closes += 1;
            setDialogOpen(false);
          }}
        >
          <h2 id="gallery-dialog-title">Eliminar del historial</h2>
          <p className="dialog-copy">La carpeta sigue en tu equipo.</p>
          <form method="dialog">
            <button type="submit" className="button primary">
              Listo
            </button>
          </form>
        </DialogFrame>
      )}
    </div>
  );
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Gallery />
    </StrictMode>,
  );
}
