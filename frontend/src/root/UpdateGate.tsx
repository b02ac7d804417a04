// SPDX-License-Identifier: MIT
// The modal update gate: the install's progress, or the forced update that
// blocks the window until a new version installs. Nothing closes it.
import { useEffect, useRef } from 'react';
import { GATE_FAILED_TEXT, gateText, packagedDownloadText, updateStatusText, type UpdateGate as Gate } from '../controllers/update';
import { Icon } from '../ui/icons';

interface Props {
  gate: Gate;
  onRetry: () => void;
  onDownloadPage: () => void;
}

export function UpdateGate({ gate, onRetry, onDownloadPage }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const mainButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.open) dialog.showModal();
    const refuse = (event: Event) => event.preventDefault();
    // A browser may still force a modal shut after repeated Escape presses.
    const reopen = () => {
      if (dialog.isConnected && !dialog.open) dialog.showModal();
    };
    dialog.addEventListener('cancel', refuse);
    dialog.addEventListener('close', reopen);
    return () => {
      dialog.removeEventListener('cancel', refuse);
      dialog.removeEventListener('close', reopen);
    };
  }, []);

  useEffect(() => {
    if (!gate.installing) mainButton.current?.focus();
  }, [gate.installing, gate.failed]);

  const text = gateText(gate);
  const percent = gate.progress.percent;
  return (
    <dialog ref={ref} className="kovi-dialog update-gate" aria-labelledby="update-title">
      <div className="dialog-modal">
        <p className="kicker">{text.kicker}</p>
        <h2 id="update-title">{text.heading}</h2>
        <p className="dialog-copy">{text.copy}</p>
        {gate.installing ? (
          <div className="update-progress" role="status" aria-live="polite">
            <div
              className="progress-track"
              role="progressbar"
              aria-label="Actualizando TRAKO"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
            >
              {percent === null ? <div className="indeterminate" /> : <div style={{ width: `${percent}%` }} />}
            </div>
            <p className="update-status">{updateStatusText(gate.progress)}</p>
          </div>
        ) : (
          <>
            {gate.failed && (
              <p className="form-error" role="alert">
                {GATE_FAILED_TEXT}
              </p>
            )}
            <div className="update-actions">
              {gate.packaged ? (
                // The program cannot replace itself: the download page is the one way on.
                <button ref={mainButton} type="button" className="button primary" onClick={onDownloadPage}>
                  <Icon name="external" size={18} />
                  {packagedDownloadText(gate)}
                </button>
              ) : (
                <>
                  <button ref={mainButton} type="button" className="button primary" onClick={onRetry}>
                    <Icon name="refresh" size={18} />
                    {gate.failed ? 'Reintentar' : 'Actualizar ahora'}
                  </button>
                  <button type="button" className="button" onClick={onDownloadPage}>
                    <Icon name="external" size={18} />
                    Descargar manualmente
                  </button>
                </>
              )}
            </div>
          </>
        )}
      </div>
    </dialog>
  );
}
