// SPDX-License-Identifier: MIT
// The first-run engine setup: hardware, the engine that will be used, and one
// progress row per package, with pause, resume, cancel and retry.
import { useEffect, useRef } from 'react';
import type { EngineSetupController } from '../controllers/EngineSetupController';
import { formatSize, hardwareLine, offersFullInstaller, percentOf, rowStateText, variantLine } from '../controllers/engine';
import { useStore } from '../controllers/store';
import { appLogoUrl } from '../common/assets';
import { MAKER_HOME_URL } from '../common/config';
import { ExternalLink } from '../common/widgets';
import { announce } from '../ui/announcer';
import { Icon } from '../ui/icons';
import { NOTHING_SAID, setupNews } from './setupNews';

interface Props {
  controller: EngineSetupController;
  onReport: () => void;
}

export function EngineSetupScreen({ controller, onReport }: Props) {
  const s = useStore(controller);
  const started = useRef(false);
  const unsupported = s.status?.unsupported ?? null;
  const hasStatus = s.status !== null;

  // The install starts by itself once per showing; the ref survives the
  // development-mode double run of effects, so it is still one call.
  useEffect(() => {
    if (!hasStatus || unsupported !== null || started.current) return;
    started.current = true;
    void controller.install();
  }, [controller, hasStatus, unsupported]);

  // Its start, milestones, pause and resume are said as they happen (its
  // end is the narrator's word that TRAKO is ready, which withdraws them).
  const heard = useRef(NOTHING_SAID);
  useEffect(() => {
    if (!hasStatus || unsupported !== null) return;
    const step = setupNews(heard.current, s.phase, s.rows, s.speed);
    heard.current = step.heard;
    if (step.said) announce(step.said, 'news', 'setup');
  });

  if (!s.status) return null;
  const status = s.status;

  return (
    <div className="auth-screen">
      <div className="auth-wm" aria-hidden="true">
        KOVI DJ
      </div>
      <div className="auth-wm bottom" aria-hidden="true">
        TRAKO
      </div>
      <main className="prep-main">
        <section className="auth-card prep-card" aria-labelledby="prep-title">
          <span className="kicker">SOLO LA PRIMERA VEZ</span>
          <h1 id="prep-title" tabIndex={-1} data-focus-entry="">
            Preparando TRAKO
          </h1>
          <p>Descargamos lo que necesita tu equipo para separar. Después TRAKO funciona sin internet.</p>
          <div className="prep-hardware">
            <Icon name="cpu" size={18} />
            <div>
              <strong>{hardwareLine(status.hardware)}</strong>
              <p className="prep-sub">{variantLine(status.variant)}</p>
            </div>
          </div>
          {unsupported !== null ? (
            <p key={unsupported} className="notice error auth-error" role="alert">
              <Icon name="info" size={18} />
              {unsupported}
            </p>
          ) : (
            s.phase === 'error' &&
            s.error !== null && (
              // Keyed by its text: another error is a new alert, heard as one.
              <p key={s.error} className="notice error auth-error" role="alert">
                <Icon name="info" size={18} />
                {s.error}
              </p>
            )
          )}
          <ul className="prep-rows" aria-live="polite">
            {s.rows.map((row) => {
              const fill = row.state === 'done' ? 100 : percentOf(row);
              return (
                <li key={row.file} className="prep-row">
                  <div className="prep-row-head">
                    <strong>{row.label}</strong>
                    {row.total > 0 && <span className="prep-size mono">{formatSize(row.total)}</span>}
                    <span className="prep-state">{rowStateText(row, s.speed)}</span>
                  </div>
                  <div
                    className="progress-track"
                    role="progressbar"
                    aria-label={row.label}
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={fill}
                  >
                    <div className="progress-fill" style={{ width: `${fill}%` }} />
                  </div>
                </li>
              );
            })}
          </ul>
          <p className="field-note">Los modelos de Ziz UZ y de Acompañamiento vocal se descargan la primera vez que los uses.</p>
          <p className="field-note">
            ¿No avanza o da error?{' '}
            <button type="button" className="link-btn" onClick={onReport}>
              Reportar un problema
            </button>
          </p>
          <div className="prep-foot">
            {offersFullInstaller(status) ? (
              <ExternalLink href={MAKER_HOME_URL} className="link">
                ¿Sin internet? Usa el instalador completo
              </ExternalLink>
            ) : (
              <span />
            )}
            {/* The phase's action is one place: as "Pausar" turns into
                "Reanudar" or "Reintentar" and back, the button under the
                keyboard focus is a new one, which takes the focus, so that
                a screen reader says its new name (it keeps a renamed one's
                old name). While an install starts they are unavailable but
                keep that focus, and a press meanwhile is ignored. A removed
                "Cancelar" hands its focus to the button beside it. */}
            {unsupported === null && (
              <div className="prep-actions" data-focus-list="" data-focus-heading="prep-title">
                {s.phase === 'paused' && (
                  <button type="button" className="button ghost" onClick={() => void controller.cancel()}>
                    Cancelar
                  </button>
                )}
                {s.phase === 'paused' || s.phase === 'error' ? (
                  <button
                    key={s.phase}
                    data-focus-id="prep-action"
                    type="button"
                    className="button primary"
                    aria-disabled={s.starting || undefined}
                    onClick={() => {
                      if (!s.starting) void controller.install();
                    }}
                  >
                    {s.phase === 'paused' ? 'Reanudar' : 'Reintentar'}
                  </button>
                ) : (
                  <button key="running" data-focus-id="prep-action" type="button" className="button" onClick={() => void controller.pause()}>
                    Pausar
                  </button>
                )}
              </div>
            )}
          </div>
        </section>
      </main>
      <footer className="auth-brandline">
        <img src={appLogoUrl} width={22} height={22} alt="" />
        <span>Hecho por Kovi DJ · kovidj.com</span>
      </footer>
    </div>
  );
}
