// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import {
  SEND_ERROR_TABLE,
  classifyAccountError,
  displayName,
  failureCode,
  failureReportText,
  normalizeAccount,
  normalizeSettings,
  reportArgs,
  reportPreviewText,
  reportReference,
  savedDiagnosticText,
  sendErrorText,
  signInErrorText,
  windowInView,
  withSetting,
} from './messages';

describe('account and settings records', () => {
  it.each<[unknown, object]>([
    [{ signedIn: true, email: 'dj@example.com', djName: ' DJ Uno ', extra: 1 }, { signedIn: true, email: 'dj@example.com', djName: ' DJ Uno ' }],
    [{ signedIn: 'true', email: 'dj@example.com' }, { signedIn: false }],
    [{ signedIn: true, email: '   ', djName: 7 }, { signedIn: true }],
    [null, { signedIn: false }],
    ['signed in', { signedIn: false }],
  ])('normalises %j to %j', (value, account) => {
    expect(normalizeAccount(value)).toEqual(account);
  });

  it.each<[unknown, object]>([
    [{ errorReports: false, helpImprove: true }, { errorReports: false, helpImprove: true }],
    [{ errorReports: 'no', helpImprove: 1 }, { errorReports: true, helpImprove: false }],
    [[], { errorReports: true, helpImprove: false }],
    [undefined, { errorReports: true, helpImprove: false }],
  ])('normalises settings %j', (value, settings) => {
    expect(normalizeSettings(value)).toEqual(settings);
  });

  it('changes one consent in a copy', () => {
    const settings = { errorReports: true, helpImprove: false };
    expect(withSetting(settings, 'helpImprove', true)).toEqual({ errorReports: true, helpImprove: true });
    expect(settings.helpImprove).toBe(false);
  });

  it.each([
    [{ djName: ' Kovi ', email: 'x@y.z' }, 'Kovi'],
    [{ djName: '   ', email: '  mix master @example.com' }, 'mix master'],
    [{ email: 'plain' }, 'plain'],
    [{}, ''],
  ])('display name of %j is %j', (account, name) => {
    expect(displayName(account)).toBe(name);
  });
});

describe('report texts', () => {
  it('builds report arguments from one choice', () => {
    expect(reportArgs('hola', true)).toEqual({ message: 'hola', attachLog: true, attachSystem: true });
    expect(reportArgs('hola', false)).toEqual({ message: 'hola', attachLog: false, attachSystem: false });
  });

  it.each([
    ['sep-0f3a9c2e-4b1d-4e8a-9c7b-1234abcd5678', 'ABCD5678'],
    ['job_7', 'JOB7'],
    ['---...', ''],
    [null, ''],
  ])('failure code of %j is %j', (id, code) => {
    expect(failureCode(id)).toBe(code);
  });

  it('writes the failure report text with and without a code', () => {
    expect(failureReportText({ what: 'la separación', code: 'ABCD1234' })).toBe(
      'Falló la separación (código ABCD1234).\n\nQué estaba haciendo: ',
    );
    expect(failureReportText({ what: 'el inicio de la separación', code: failureCode('...') })).toBe(
      'Falló el inicio de la separación.\n\nQué estaba haciendo: ',
    );
  });

  it.each<[object | null, string]>([
    [{ recent_errors: '', system_report: null }, 'Últimos errores:\n(ninguno)\n\nDatos del equipo y de la instalación:\n(no se adjunta)'],
    [null, 'Últimos errores:\n(ninguno)\n\nDatos del equipo y de la instalación:\n(no se adjunta)'],
    [
      { recent_errors: 'a\nb', system_report: { os: 'macOS', ram: 16 } },
      'Últimos errores:\na\nb\n\nDatos del equipo y de la instalación:\n{\n  "os": "macOS",\n  "ram": 16\n}',
    ],
  ])('preview %#', (reply, text) => {
    expect(reportPreviewText(reply)).toBe(text);
  });

  it('takes a reference only when it is non-empty text', () => {
    expect(reportReference({ reference: 'R-12' })).toBe('R-12');
    expect(reportReference({ reference: '' })).toBeNull();
    expect(reportReference(null)).toBeNull();
  });

  it('names where a diagnostic was saved', () => {
    expect(savedDiagnosticText('/Users/dj/Downloads/d.txt')).toBe(
      'Guardado en /Users/dj/Downloads/d.txt. Envíalo a soporte@kovidj.com y cuéntanos qué pasó.',
    );
  });

  it.each([
    ['  boom ', 'No se pudo iniciar sesión (boom). Inténtalo de nuevo.'],
    ['  ', 'No se pudo iniciar sesión. Inténtalo de nuevo.'],
    [null, 'No se pudo iniciar sesión. Inténtalo de nuevo.'],
  ])('sign-in error %j', (error, text) => {
    expect(signInErrorText(error)).toBe(text);
  });
});

describe('sendErrorText', () => {
  it.each(SEND_ERROR_TABLE.map(({ code, message }) => [code, message]))('maps the code %s', (code, message) => {
    expect(sendErrorText(code)).toBe(message);
    expect(sendErrorText(`report: ${code} (status 429)`)).toBe(message);
  });

  it.each([
    ['network_error: connection refused', 'No hay conexión con KOVI DJ. Revisa tu internet e inténtalo de nuevo.'],
    // The first row wins.
    ['network_error after TRAKO_SIGNED_OUT', 'Tu sesión terminó. Vuelve a iniciar sesión.'],
    ['Error:   ', 'No se pudo enviar. Inténtalo de nuevo.'],
    ['', 'No se pudo enviar. Inténtalo de nuevo.'],
    ['http_500', 'No se pudo enviar (http_500). Inténtalo de nuevo.'],
    ['Error: invalid_server_response ', 'No se pudo enviar (invalid_server_response). Inténtalo de nuevo.'],
    // The codes compare case-sensitively.
    ['NETWORK_ERROR', 'No se pudo enviar (NETWORK_ERROR). Inténtalo de nuevo.'],
  ])('%j reads %j', (error, text) => {
    expect(sendErrorText(error)).toBe(text);
  });
});

describe('classifyAccountError', () => {
  it('classifies a start refused for a signed-out account anywhere in the text', () => {
    expect(classifyAccountError('engine download: TRAKO_SIGNED_OUT')).toEqual({
      kind: 'signed-out',
      message: 'Tu sesión terminó. Inicia sesión para separar.',
    });
    expect(classifyAccountError('Ya hay una separación en curso.')).toEqual({
      kind: 'other',
      message: 'Ya hay una separación en curso.',
    });
  });
});

describe('windowInView', () => {
  it.each([
    ['visible', true, true],
    ['visible', false, false],
    ['hidden', true, false],
  ] as const)('visibility %s with focus %s: %s', (visibilityState, focus, inView) => {
    expect(windowInView({ visibilityState, hasFocus: () => focus })).toBe(inView);
  });

  it('is false where there is no document', () => {
    expect(windowInView()).toBe(false);
  });
});
