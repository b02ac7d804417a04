// SPDX-License-Identifier: MIT
// The fixed answers the state holders give in a plain browser, where there is
// no native side: a made-up account and an engine that is already installed.
import type { McpConnectedStatus, McpOtherAppSetup } from '../bridge/ipc';
import type { Account } from '../common/messages';
import type { EngineStatusView } from './engine';

export const DEMO_ACCOUNT: Account = { signedIn: true, email: 'dj.demo@example.com', djName: 'DJ Demo' };

export interface AccountDemo {
  /** The account shown at first. */
  state: Account;
  /** The account a simulated sign-in ends with. */
  signedInState: Account;
  /** Keeps the waiting card up instead of finishing the sign-in. */
  pinWaiting: boolean;
}

export const ACCOUNT_DEMO: AccountDemo = { state: DEMO_ACCOUNT, signedInState: DEMO_ACCOUNT, pinWaiting: false };

export const DEMO_ENGINE_STATUS: EngineStatusView = {
  installed: true,
  variant: 'cuda',
  missing: ['engine-cuda-2026.11.zip', 'models-demucs-2026.11.zip'],
  hardware: { gpu: 'NVIDIA GeForce RTX 3060', nvidia: true, dedicated: true, ramGb: 16, freeGb: 112 },
  unsupported: null,
};

export const DEMO_REPORT_REFERENCE = 'TR-DEMO';
export const DEMO_RECENT_ERRORS = '[2026-11-27 10:32:05Z] ejemplo';
export const DEMO_DIAGNOSTIC_PATH = 'C:/Usuarios/demo/Documentos/trako-diagnostico.txt';

/** The assistants a preview pretends to find: `?ia=codex` shows a computer with Codex. */
export function demoConnectedStatus(search: string = globalThis.location?.search ?? ''): McpConnectedStatus {
  const codex = new URLSearchParams(search).get('ia') === 'codex';
  const base: McpConnectedStatus = {
    claude: codex,
    chatgpt: false,
    claudeConfigured: false,
    chatgptConfigured: false,
    chatgptApp: false,
    codex: false,
    claudeCode: false,
  };
  return codex ? { ...base, codex: true, claudeCode: true } : base;
}

const DEMO_EXE = 'C:\\Users\\demo\\AppData\\Local\\TRAKO KOVI DJ\\trako-kovi.exe';

export function demoOtherAppSetup(): McpOtherAppSetup {
  const command = `"${DEMO_EXE}" --mcp`;
  return {
    path: DEMO_EXE,
    instructions: [
      'Añade TRAKO KOVI DJ como servidor MCP local (stdio) con el nombre trako-kovi.',
      `Comando: ${DEMO_EXE}`,
      'Argumento: --mcp',
      'Añade la entrada sin borrar las que ya existen y dime qué archivo cambiaste; si no puedes, explícame paso a paso dónde pegarla.',
      'Más información: https://kovidj.com/trako/ia',
    ].join('\n'),
    command,
    config: JSON.stringify({ mcpServers: { 'trako-kovi': { command: DEMO_EXE, args: ['--mcp'] } } }),
    claudeCode: `claude mcp add --scope user trako-kovi -- "${DEMO_EXE}" --mcp`,
  };
}
