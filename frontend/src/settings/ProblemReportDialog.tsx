// SPDX-License-Identifier: MIT
// Writing to the maker about a problem, optionally with the error log and the
// system report, which the user can look at before sending.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import type { AccountController } from '../controllers/AccountController';
import { useStore } from '../controllers/store';
import { REPORT_ATTACH_HINT, REPORT_ATTACH_LABEL, sendErrorText } from '../common/messages';
import { DialogFrame } from '../common/widgets';
import { useFreshField } from '../ui/freshField';
import { readableBlock } from '../ui/readable';
import { Icon } from '../ui/icons';

export const ENGINE_REPORT_TEXT =
  'Falló la preparación de TRAKO (descarga del motor o de los modelos).\n\nQué estaba haciendo: ';

const MESSAGE_LIMIT = 2000;

interface Props {
  account: AccountController;
  initialMessage?: string;
  onClose: () => void;
}

export function ProblemReportDialog({ account, initialMessage = '', onClose }: Props) {
  const { state } = useStore(account);
  const email = state.email ?? '';
  // The first text is taken once, when the dialog opens.
  const [message, setMessage] = useState(() => initialMessage.slice(0, MESSAGE_LIMIT));
  const [attach, setAttach] = useState(true);
  const [preview, setPreview] = useState<string | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<{ reference: string | null } | null>(null);
  const [copied, setCopied] = useState(false);
  const sendingRef = useRef(false);
  const messageRef = useRef<HTMLInputElement | HTMLTextAreaElement | null>(null);
  const freshMessage = useFreshField(messageRef);
  const freshEmail = useFreshField();
  const doneRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    messageRef.current?.focus();
  }, []);
  useEffect(() => {
    if (sent) doneRef.current?.focus();
  }, [sent]);

  const togglePreview = async () => {
    if (preview !== null) {
      setPreview(null);
      return;
    }
    setPreparing(true);
    const result = await account.reportPreview(attach);
    setPreview(result.ok ? result.value : `No se pudo preparar la vista previa: ${result.error}`);
    setPreparing(false);
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    // A second press before the state updates must not send a second report.
    if (sendingRef.current || message.trim() === '') return;
    sendingRef.current = true;
    setSending(true);
    setError(null);
    const result = await account.reportProblem(message.trim(), attach);
    if (result.ok) setSent({ reference: result.value });
    else setError(sendErrorText(result.error));
    sendingRef.current = false;
    setSending(false);
  };

  const copyReference = async (reference: string) => {
    try {
      await navigator.clipboard.writeText(reference);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };

  return (
    <DialogFrame
      className="dialog-modal"
      labelledBy={sent ? 'sent-title' : 'report-title'}
      describedBy={sent ? undefined : 'report-intro'}
      onClose={onClose}
    >
      {sent ? (
        <div className="sent-box" aria-live="polite" data-announce="">
          <span className="sent-big">
            <Icon name="check" size={26} />
          </span>
          <h2 id="sent-title">Reporte enviado</h2>
          <p className="dialog-copy">
            {sent.reference !== null && (
              <>
                Referencia <strong className="mono">{sent.reference}</strong>{' '}
                <button type="button" className="button ghost compact" onClick={() => void copyReference(sent.reference ?? '')}>
                  {copied ? 'Copiada' : 'Copiar'}
                </button>{' '}
                Guárdala: con ella encontramos tu reporte.{' '}
              </>
            )}
            Kovi DJ te escribirá a {email}.
          </p>
          <button ref={doneRef} type="button" className="button primary block" onClick={onClose}>
            Listo
          </button>
        </div>
      ) : (
        // No form to a screen reader: Orca says a focused field's dialog
        // only when no form stands between them.
        <form role="none" onSubmit={(event) => void submit(event)}>
          <h2 id="report-title">Reportar un problema</h2>
          <p id="report-intro" className="dialog-copy">
            Kovi DJ lo revisa personalmente y te responde a tu correo.
          </p>
          <div className="form-field">
            <label htmlFor="report-message">¿Qué pasó?</label>
            <textarea
              key={freshMessage.key}
              id="report-message"
              ref={freshMessage.ref}
              value={message}
              maxLength={MESSAGE_LIMIT}
              // Only while empty, as it shows: Orca reads a field's placeholder
              // whatever the field holds.
              placeholder={message === '' ? 'Por ejemplo: al separar con Ziz UZ se quedó en 72 % y luego dio error.' : undefined}
              onChange={(event) => setMessage(event.target.value)}
              onBlur={freshMessage.onBlur}
              onFocus={freshMessage.onFocus}
              onPointerDown={freshMessage.onPointerDown}
            />
          </div>
          <div className="switch-row">
            <input
              id="report-attach"
              type="checkbox"
              checked={attach}
              onChange={(event) => {
                setAttach(event.target.checked);
                setPreview(null);
              }}
            />
            <label htmlFor="report-attach">
              <strong>{REPORT_ATTACH_LABEL}</strong>{' '}
              <span className="field-note">{REPORT_ATTACH_HINT}</span>
            </label>
          </div>
          <div className="form-field">
            <button
              type="button"
              className="button ghost"
              aria-disabled={preparing || undefined}
              onClick={() => {
                if (!preparing) void togglePreview();
              }}
            >
              {preparing ? 'Preparando…' : preview !== null ? 'Ocultar' : 'Ver qué se envía'}
            </button>
            {preview !== null && (
              <pre key={preview} className="report-preview mono" {...readableBlock('Lo que se adjunta al reporte', preview)}>
                {preview}
              </pre>
            )}
            <p className="field-note">Antes de enviar se quitan las rutas, los nombres de archivo y las etiquetas de tus canciones.</p>
          </div>
          <div className="form-field">
            <label htmlFor="report-email">Te respondemos a</label>
            <input
              key={freshEmail.key}
              ref={freshEmail.ref}
              id="report-email"
              type="email"
              readOnly
              value={email}
              onBlur={freshEmail.onBlur}
              onFocus={freshEmail.onFocus}
              onPointerDown={freshEmail.onPointerDown}
            />
          </div>
          {error !== null && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
          <div className="dialog-actions">
            <button type="button" className="button ghost" onClick={onClose}>
              Cancelar
            </button>
            {/* While it sends it is unavailable but keeps the keyboard
                focus; the form ignores a press meanwhile. */}
            <button type="submit" className="button primary" disabled={message.trim() === ''} aria-disabled={sending || undefined}>
              {sending ? 'Enviando…' : 'Enviar reporte'}
            </button>
          </div>
        </form>
      )}
    </DialogFrame>
  );
}
