// SPDX-License-Identifier: MIT
// "Usar con IA": connecting Claude and ChatGPT/Codex with one click, and the
// texts to connect any other assistant that takes MCP servers.
import { useEffect, useRef, useState } from 'react';
import type { AssistantTarget, McpConnectedStatus, McpOtherAppSetup } from '../bridge/ipc';
import type { AccountController } from '../controllers/AccountController';
import { useStore } from '../controllers/store';
import { announce } from '../ui/announcer';
import { readableBlock } from '../ui/readable';
import { Icon } from '../ui/icons';
import {
  COPIED_MS,
  COPY_FAILED,
  EXAMPLE_REQUEST,
  TARGETS,
  connectButtonName,
  connectMessage,
  copyText,
  statusAfterConnect,
  targetView,
} from './assistant';

type Result = { ok: boolean; text: string } | null;
type CopyItem = 'instructions' | 'command' | 'config' | 'claudeCode';

interface Props {
  account: AccountController;
  /** Kept by the settings dialog, so that it outlives a switch of section. */
  status: McpConnectedStatus | null;
  onStatus: (status: McpConnectedStatus) => void;
  otherAiOpen: boolean;
}

/** A mark that reads "✓ Copiado" for two seconds after each successful copy. */
function useCopyMark<T>(): [T | null, (item: T) => void, () => void] {
  const [mark, setMark] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const set = (item: T) => {
    if (timer.current !== null) clearTimeout(timer.current);
    setMark(item);
    timer.current = setTimeout(() => setMark(null), COPIED_MS);
  };
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    setMark(null);
  };
  return [mark, set, clear];
}

export function AssistantSection({ account, status, onStatus, otherAiOpen }: Props) {
  const { state } = useStore(account);
  const [connecting, setConnecting] = useState<AssistantTarget | null>(null);
  const [result, setResult] = useState<Result>(null);
  const statusRef = useRef(status);
  statusRef.current = status;

  // Each time the section shows.
  useEffect(() => {
    if (!state.signedIn) return;
    let live = true;
    void account.aiConnectedStatus().then((reply) => {
      if (live && reply.ok) onStatus(reply.value);
    });
    return () => {
      live = false;
    };
  }, [account, state.signedIn, onStatus]);

  const connect = async (id: AssistantTarget) => {
    const before = statusRef.current;
    setConnecting(id);
    setResult(null);
    const reply = await account.connectAi(id);
    if (reply.ok) {
      setResult({ ok: true, text: connectMessage(id, reply.value, before) });
      onStatus(statusAfterConnect(id, reply.value, statusRef.current));
    } else {
      setResult({ ok: false, text: reply.error });
    }
    setConnecting(null);
  };

  return (
    <section aria-labelledby="settings-ai-title">
      <h2 id="settings-ai-title">Usar con IA</h2>
      <p className="settings-intro">
        Pídele a tu IA que separe canciones con TRAKO: elige el tipo de separación y te dice dónde quedaron las pistas. Todo se
        procesa en tu equipo.
      </p>
      {!state.signedIn ? (
        <p className="field-note">Inicia sesión para usar TRAKO con IA.</p>
      ) : (
        <>
          {TARGETS.map(({ id }) => {
            const view = targetView(id, status);
            return (
              <div className="opt" key={id}>
                <div>
                  <strong>{view.row.app}</strong>
                  <p className="opt-desc">{view.description}</p>
                </div>
                {/* Named by its assistant, and made anew with each name so
                    that a screen reader says the new one under the focus.
                    While a connect runs it is unavailable but keeps that
                    focus, and a press meanwhile is ignored. */}
                <button
                  key={connectButtonName(view)}
                  data-focus-id={`connect-${id}`}
                  type="button"
                  className={view.connected ? 'button connected' : 'button'}
                  title={view.connected ? `Volver a conectar con ${view.row.app}` : undefined}
                  aria-label={connectButtonName(view)}
                  aria-disabled={connecting !== null || undefined}
                  onClick={() => {
                    if (connecting === null) void connect(id);
                  }}
                >
                  {connecting === id ? 'Conectando…' : view.label}
                </button>
              </div>
            );
          })}
          {result &&
            (result.ok ? (
              <p className="form-ok" role="status" data-announce="">
                {result.text}
              </p>
            ) : (
              <p className="form-error" role="alert">
                {result.text}
              </p>
            ))}
          <OtherAppPanel account={account} initiallyOpen={otherAiOpen} claudeCodeDetected={status?.claudeCode === true} />
        </>
      )}
    </section>
  );
}

interface PanelProps {
  account: AccountController;
  initiallyOpen: boolean;
  claudeCodeDetected: boolean;
}

function OtherAppPanel({ account, initiallyOpen, claudeCodeDetected }: PanelProps) {
  const [open, setOpen] = useState(initiallyOpen);
  const [setup, setSetup] = useState<McpOtherAppSetup | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, markCopied, clearCopied] = useCopyMark<CopyItem>();
  const [exampleCopied, markExample, clearExample] = useCopyMark<true>();
  const asked = useRef(false);

  // Once while open; the ref keeps the development double run to one request,
  // and a reply after the section left is dropped with the component.
  useEffect(() => {
    if (!open || setup !== null || asked.current) return;
    asked.current = true;
    void account.otherAppSetup().then((reply) => {
      if (reply.ok) setSetup(reply.value);
      else setError(reply.error);
    });
  }, [account, open, setup]);

  const toggle = () => {
    if (open) {
      // Reopening asks again unless the setup already arrived.
      asked.current = false;
      setError(null);
    }
    setOpen(!open);
  };

  const copy = async (item: CopyItem) => {
    if (!setup) return;
    if (await copyText(setup[item])) {
      setError(null);
      markCopied(item);
      announce('Copiado.');
    } else {
      clearCopied();
      setError(COPY_FAILED);
    }
  };

  const copyExample = async () => {
    if (await copyText(EXAMPLE_REQUEST)) {
      setError(null);
      markExample(true);
      announce('Copiado.');
    } else {
      clearExample();
      setError(COPY_FAILED);
    }
  };

  const label = (item: CopyItem) => (copied === item ? '✓ Copiado' : 'Copiar');
  const message = setup?.instructions ?? '…';
  const panelId = 'other-ai-panel';

  return (
    <>
      <div className="opt">
        <div>
          <strong>Otra forma de conectar</strong>
          <p className="opt-desc">
            Para cualquier IA de tu PC o tu Mac que acepte «servidores MCP», sea una app o una herramienta de terminal: Claude
            Code, Codex, Gemini CLI, OpenCode, Cursor, LM Studio…
          </p>
        </div>
        {/* Named without its arrow, which a screen reader would read: the
            expanded state says what the arrow shows. */}
        <button type="button" className="button" aria-label="Ver cómo" aria-expanded={open} aria-controls={panelId} onClick={toggle}>
          Ver cómo {open ? '▴' : '▾'}
        </button>
      </div>
      {open && (
        <div className="other-ai" id={panelId}>
          <p>
            <strong>Pídeselo a tu IA</strong>
          </p>
          <p>
            Copia este mensaje y pégaselo a tu IA. Ya lleva la ubicación de TRAKO en tu equipo: si tu IA puede configurarse
            sola, se conecta ella; si no, te dirá dónde pegarlo.
          </p>
          <button type="button" className="button primary" disabled={!setup} onClick={() => void copy('instructions')}>
            {copied === 'instructions' ? '✓ Copiado' : 'Copiar mensaje para tu IA'}
          </button>
          <pre key={message} className="ai-message" {...readableBlock('Pídeselo a tu IA', message)}>
            {message}
          </pre>
          <p>O hazlo tú</p>
          <ol>
            <li>
              <div>
                <p>
                  Abre la configuración de MCP de tu IA y añade un servidor local llamado <strong>trako-kovi</strong>.
                </p>
                <p>Si te pide un comando:</p>
                <div className="copy-row">
                  <code title={setup?.command}>{setup?.command ?? '…'}</code>
                  <button type="button" className="button" disabled={!setup} aria-label="Copiar el comando" onClick={() => void copy('command')}>
                    {label('command')}
                  </button>
                </div>
                <p>Si usa un archivo de configuración (JSON), añade esto:</p>
                <div className="copy-row">
                  <code title={setup?.config}>{setup?.config ?? '…'}</code>
                  <button type="button" className="button" disabled={!setup} aria-label="Copiar la configuración JSON" onClick={() => void copy('config')}>
                    {label('config')}
                  </button>
                </div>
                {setup?.claudeCode && (
                  <>
                    <p>
                      {claudeCodeDetected
                        ? 'Tienes Claude Code en terminal. Pega esto ahí para conectarlo también:'
                        : '¿Usas Claude Code en terminal? Pega esto ahí:'}
                    </p>
                    <div className="copy-row">
                      <code title={setup.claudeCode}>{setup.claudeCode}</code>
                      <button type="button" className="button" aria-label="Copiar el comando de Claude Code" onClick={() => void copy('claudeCode')}>
                        {label('claudeCode')}
                      </button>
                    </div>
                  </>
                )}
              </div>
            </li>
            <li>Cierra tu IA del todo, vuelve a abrirla y pídele una canción.</li>
          </ol>
          <p className="menu-fine left">Las IA que solo funcionan en el navegador, sin app ni terminal en tu equipo, no pueden usar TRAKO.</p>
          <p className="sr-only" role="status">
            {copied !== null ? 'Copiado' : ''}
          </p>
          {error !== null && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
      {!open && error !== null && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="ai-example">
        <p>
          <strong>Cuando esté conectada, pídeselo así</strong>
        </p>
        <div className="copy-row">
          <code title={EXAMPLE_REQUEST}>{EXAMPLE_REQUEST}</code>
          <button type="button" className="button" aria-label="Copiar el ejemplo de petición" onClick={() => void copyExample()}>
            {exampleCopied ? '✓ Copiado' : 'Copiar'}
          </button>
        </div>
      </div>
      <p className="name-note">
        <Icon name="sparkle" size={16} />
        <span>
          Cuando le pides una canción a tu IA, la verás separándose aquí con su nombre: <strong>«Pedido por Claude»</strong>,{' '}
          <strong>«Pedido por ChatGPT»</strong>, <strong>«Pedido por Codex»</strong>…
        </span>
      </p>
    </>
  );
}
