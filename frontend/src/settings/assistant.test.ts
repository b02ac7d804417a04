// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { connectButtonName, connectMessage, presentTarget, statusAfterConnect, targetView, type Status } from './assistant';

const NONE: Status = null;
const CODEX_ONLY: Status = { codex: true, chatgptApp: false };
const BOTH: Status = { codex: true, chatgptApp: true };

describe('the assistant rows', () => {
  it.each([
    [NONE, 'ChatGPT o Codex', 'Conectar', 'La app de escritorio (ChatGPT y Codex van juntos) y Codex en terminal comparten configuración: un clic conecta todo.'],
    [CODEX_ONLY, 'Codex', 'Conectar con Codex', 'Añade TRAKO a Codex, en terminal y en su app. Un clic y queda conectado.'],
    [{ chatgptApp: true }, 'ChatGPT', 'Conectar con ChatGPT', 'Añade TRAKO a ChatGPT. Un clic y queda conectado.'],
    [BOTH, 'ChatGPT y Codex', 'Conectar', 'La app de escritorio (ChatGPT y Codex van juntos) y Codex en terminal comparten configuración: un clic conecta todo.'],
  ])('names the second target from %j', (status, app, button, description) => {
    expect(presentTarget('chatgpt', status)).toEqual({ id: 'chatgpt', app, button, description });
  });

  it('adds the Claude Code note to Claude, and reads an unknown id as Claude', () => {
    expect(presentTarget('claude', { claudeCode: true }).description).toBe(
      'La app Claude de escritorio, con su chat y Claude Code dentro. Un clic y queda conectada. Claude Code en terminal se conecta aparte: está en «Otra forma de conectar».',
    );
    expect(presentTarget('gemini', NONE)).toEqual(presentTarget('claude', NONE));
  });

  it.each([
    ['claude', { claude: true }, '✓ Conectado', true, false],
    ['claude', { claudeConfigured: true }, 'Configurado', false, true],
    ['chatgpt', CODEX_ONLY, 'Conectar con Codex', false, false],
    ['chatgpt', { chatgpt: true, codex: true }, '✓ Conectado', true, false],
  ] as const)('labels %s with %j as %s', (id, status, label, connected, hinted) => {
    const view = targetView(id, status);
    expect([view.label, view.connected]).toEqual([label, connected]);
    expect(view.description.endsWith('para usarlo.')).toBe(hinted);
  });
});

describe('after a connect', () => {
  it.each([
    ['chatgpt', CODEX_ONLY, { already: false, installed: true }, 'Listo. Cierra Codex del todo y vuelve a abrirlo; después pídele que separe una canción.'],
    ['chatgpt', BOTH, { already: false, installed: true }, 'Listo. Cierra ChatGPT y Codex del todo y vuelve a abrirlos; después pídele que separe una canción.'],
    ['claude', NONE, { already: true, installed: true }, 'Ya estaba conectado. Cierra Claude del todo y vuelve a abrirlo; después pídele que separe una canción.'],
    ['claude', NONE, { already: false, installed: false }, 'Configurado. Instala Claude para escritorio para usarlo.'],
  ] as const)('words the %s reply with %j', (id, before, reply, text) => {
    expect(connectMessage(id, reply, before)).toBe(text);
  });

  it('sets the target connected or configured and keeps the rest', () => {
    expect(statusAfterConnect('chatgpt', { installed: true }, CODEX_ONLY)).toEqual({
      claude: false,
      chatgpt: true,
      claudeConfigured: false,
      chatgptConfigured: false,
      chatgptApp: false,
      codex: true,
      claudeCode: false,
    });
    const configured = statusAfterConnect('claude', { installed: false }, { claude: true, chatgpt: true });
    expect(configured).toMatchObject({ claude: false, claudeConfigured: true, chatgpt: true });
    expect(targetView('claude', configured).label).toBe('Configurado');
  });
});

describe('the connect buttons\' names', () => {
  it.each<[string, 'claude' | 'chatgpt', Status, string]>([
    ['names the assistant its text leaves out', 'chatgpt', NONE, 'Conectar con ChatGPT o Codex'],
    ['keeps a text that names it', 'chatgpt', CODEX_ONLY, 'Conectar con Codex'],
    ['says a connected one and what a press does', 'claude', { claude: true }, 'Conectado con Claude. Volver a conectar'],
    ['names a configured one', 'chatgpt', { chatgptConfigured: true }, 'Configurado con ChatGPT o Codex'],
  ])('%s', (_, id, status, name) => {
    expect(connectButtonName(targetView(id, status))).toBe(name);
  });
});
