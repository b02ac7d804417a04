// SPDX-License-Identifier: MIT
// The wording of the assistant connection panel: how each assistant is named
// and labelled from the connection status, and what a connect reply says.
import type { AssistantTarget, McpConnectReply, McpConnectedStatus } from '../bridge/ipc';

export interface TargetRow {
  id: AssistantTarget;
  app: string;
  button: string;
  description: string;
}

export const TARGETS: readonly TargetRow[] = [
  {
    id: 'claude',
    app: 'Claude',
    button: 'Conectar con Claude',
    description: 'La app Claude de escritorio, con su chat y Claude Code dentro. Un clic y queda conectada.',
  },
  {
    id: 'chatgpt',
    app: 'ChatGPT o Codex',
    button: 'Conectar',
    description:
      'La app de escritorio (ChatGPT y Codex van juntos) y Codex en terminal comparten configuración: un clic conecta todo.',
  },
];

const CLAUDE_CODE_NOTE = 'Claude Code en terminal se conecta aparte: está en «Otra forma de conectar».';

export type Status = Partial<McpConnectedStatus> | null;

const CLAUDE_ROW = TARGETS[0] as TargetRow;
const CHATGPT_ROW = TARGETS[1] as TargetRow;

/** The row of a target as the found assistants name it; an unknown id reads as Claude. */
export function presentTarget(id: string, status: Status): TargetRow {
  if (id !== 'chatgpt') {
    const note = status?.claudeCode === true ? ` ${CLAUDE_CODE_NOTE}` : '';
    return { ...CLAUDE_ROW, description: CLAUDE_ROW.description + note };
  }
  const app = status?.chatgptApp === true;
  const codex = status?.codex === true;
  const name = app && codex ? 'ChatGPT y Codex' : codex ? 'Codex' : app ? 'ChatGPT' : 'ChatGPT o Codex';
  const single = name === 'Codex' || name === 'ChatGPT';
  const description =
    name === 'Codex'
      ? 'Añade TRAKO a Codex, en terminal y en su app. Un clic y queda conectado.'
      : name === 'ChatGPT'
        ? 'Añade TRAKO a ChatGPT. Un clic y queda conectado.'
        : CHATGPT_ROW.description;
  return { id: 'chatgpt', app: name, button: single ? `Conectar con ${name}` : 'Conectar', description };
}

export function installHint(id: AssistantTarget): string {
  return id === 'chatgpt' ? 'Instala ChatGPT para escritorio o Codex para usarlo.' : 'Instala Claude para escritorio para usarlo.';
}

function configuredKey(id: AssistantTarget): 'claudeConfigured' | 'chatgptConfigured' {
  return id === 'chatgpt' ? 'chatgptConfigured' : 'claudeConfigured';
}

export interface TargetView {
  row: TargetRow;
  /** The button's label. */
  label: string;
  connected: boolean;
  /** The row's description, with the install hint for a configured-only target. */
  description: string;
}

/** The connect button's accessible name: it names its assistant, also where its text does not. */
export function connectButtonName(view: TargetView): string {
  const { app } = view.row;
  if (view.connected) return `Conectado con ${app}. Volver a conectar`;
  return view.label.includes(app) ? view.label : `${view.label} con ${app}`;
}

export function targetView(id: AssistantTarget, status: Status): TargetView {
  const row = presentTarget(id, status);
  if (status?.[id] === true) return { row, label: '✓ Conectado', connected: true, description: row.description };
  if (status?.[configuredKey(id)] === true) {
    return { row, label: 'Configurado', connected: false, description: `${row.description} ${installHint(id)}` };
  }
  return { row, label: row.button, connected: false, description: row.description };
}

/** What a successful connect says; `before` is the status as it was before the click. */
export function connectMessage(id: AssistantTarget, reply: Pick<McpConnectReply, 'already' | 'installed'>, before: Status): string {
  if (reply.installed === false) return `Configurado. ${installHint(id)}`;
  const app = presentTarget(id, before).app;
  const reopen = app.includes(' y ') ? 'vuelve a abrirlos' : 'vuelve a abrirlo';
  return `${reply.already ? 'Ya estaba conectado' : 'Listo'}. Cierra ${app} del todo y ${reopen}; después pídele que separe una canción.`;
}

const FLAGS = ['claude', 'chatgpt', 'claudeConfigured', 'chatgptConfigured'] as const;

/** The status after a successful connect, without asking for it again. */
export function statusAfterConnect(id: AssistantTarget, reply: Pick<McpConnectReply, 'installed'>, before: Status): McpConnectedStatus {
  const status: McpConnectedStatus = {
    chatgptApp: before?.chatgptApp === true,
    codex: before?.codex === true,
    claudeCode: before?.claudeCode === true,
    claude: false,
    chatgpt: false,
    claudeConfigured: false,
    chatgptConfigured: false,
  };
  for (const flag of FLAGS) status[flag] = before?.[flag] === true;
  const installed = reply.installed !== false;
  status[id] = installed;
  status[configuredKey(id)] = !installed;
  return status;
}

export const EXAMPLE_REQUEST = 'Separa con TRAKO esta canción en voz e instrumental: C:\\Música\\mi-cancion.mp3';
export const COPY_FAILED = 'No se pudo copiar. Selecciona el texto y cópialo a mano.';
export const COPIED_MS = 2_000;

/** Writes the clipboard, falling back to the document's copy command on a hidden text area. */
export async function copyText(text: string, doc: Document | undefined = globalThis.document): Promise<boolean> {
  try {
    await globalThis.navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The browser refused: try the older way.
  }
  if (!doc) return false;
  const area = doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  doc.body.append(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
