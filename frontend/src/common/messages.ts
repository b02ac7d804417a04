// SPDX-License-Identifier: MIT
// What the backend hands over, turned into the records and Spanish texts the
// screens show. Nothing here throws: input of the wrong kind gives the default.
import type { AccountState, JsonValue, ReportPreview, Settings } from '../bridge/ipc';
import { SUPPORT_EMAIL } from './config';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function hasText(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

export interface Account {
  signedIn: boolean;
  email?: string;
  djName?: string;
}

export const SIGNED_OUT: Readonly<Account> = { signedIn: false };

/** Only `signedIn` exactly `true` signs in; texts are kept as received when not blank. */
export function normalizeAccount(value: unknown): Account {
  if (!isRecord(value) || value.signedIn !== true) return { ...SIGNED_OUT };
  const account: Account = { signedIn: true };
  if (hasText(value.email)) account.email = value.email;
  if (hasText(value.djName)) account.djName = value.djName;
  return account;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = { errorReports: true, helpImprove: false };

export function normalizeSettings(value: unknown): Settings {
  if (!isRecord(value)) return { ...DEFAULT_SETTINGS };
  return {
    errorReports: typeof value.errorReports === 'boolean' ? value.errorReports : DEFAULT_SETTINGS.errorReports,
    helpImprove: typeof value.helpImprove === 'boolean' ? value.helpImprove : DEFAULT_SETTINGS.helpImprove,
  };
}

/** A copy with one consent changed; the record is always sent whole. */
export function withSetting<K extends keyof Settings>(settings: Settings, key: K, value: Settings[K]): Settings {
  return { ...settings, [key]: value };
}

export function displayName(account: Pick<AccountState, 'djName' | 'email'> | null | undefined): string {
  const dj = typeof account?.djName === 'string' ? account.djName.trim() : '';
  if (dj !== '') return dj;
  const email = typeof account?.email === 'string' ? account.email : '';
  return email.split('@')[0]?.trim() ?? '';
}

/**
 * Why the browser cannot hand the sign-in back to the app (the native side's
 * `linkProblem` of "waiting"), with the way forward; none for a problem this
 * page does not know.
 */
export function signInLinkProblemText(problem: string | null | undefined): string | null {
  switch (problem) {
    case 'link_not_indexed':
      return (
        'El navegador no podrá devolverte a TRAKO: este sistema no tiene registrado ningún programa para los enlaces ' +
        '«trakokovi:». Instala el paquete desktop-file-utils (sudo apt install desktop-file-utils) y pulsa «Abrir el ' +
        'navegador otra vez».'
      );
    case 'no_link_handler':
      return (
        'El navegador no podrá devolverte a TRAKO: ningún programa de este sistema abre los enlaces «trakokovi:», ' +
        'porque esta copia de TRAKO no está instalada. Instálala con su paquete (.deb) e inicia sesión desde la ' +
        'aplicación instalada.'
      );
    default:
      return null;
  }
}

export function signInErrorText(error: string | null | undefined): string {
  const trimmed = (error ?? '').trim();
  return trimmed !== ''
    ? `No se pudo iniciar sesión (${trimmed}). Inténtalo de nuevo.`
    : 'No se pudo iniciar sesión. Inténtalo de nuevo.';
}

export interface ReportArgs {
  message: string;
  attachLog: boolean;
  attachSystem: boolean;
}

/** The report dialog's one choice drives both attachments. */
export function reportArgs(message: string, attach: boolean): ReportArgs {
  return { message, attachLog: attach, attachSystem: attach };
}

export const REPORT_ATTACH_LABEL = 'Adjuntar los datos de mi equipo y de mis últimas separaciones';
export const REPORT_ATTACH_HINT =
  'Se envían datos técnicos del equipo, versiones, tiempos y errores. Nunca tus canciones, rutas ni nombres de archivo.';

/** The short reference of a job for a problem report: its last 8 ASCII letters and digits, upper-cased. */
export function failureCode(jobId: string | null | undefined): string {
  if (typeof jobId !== 'string') return '';
  return jobId.replace(/[^A-Za-z0-9]/g, '').slice(-8).toUpperCase();
}

export interface FailureRecord {
  /** What failed, as a Spanish phrase ("la separación"). */
  what: string;
  code?: string | null;
}

export function failureReportText(failure: FailureRecord): string {
  const code = failure.code ? ` (código ${failure.code})` : '';
  return `Falló ${failure.what}${code}.\n\nQué estaba haciendo: `;
}

/** What a problem report would attach, as the dialog shows it. */
export function reportPreviewText(reply: Partial<ReportPreview> | null | undefined): string {
  const preview: Partial<ReportPreview> = reply ?? {};
  const errors =
    typeof preview.recent_errors === 'string' && preview.recent_errors !== '' ? preview.recent_errors : '(ninguno)';
  const system: JsonValue | undefined = preview.system_report;
  const report = system === undefined || system === null ? '(no se adjunta)' : JSON.stringify(system, null, 2);
  return ['Últimos errores:', errors, '\nDatos del equipo y de la instalación:', report].join('\n');
}

export function reportReference(reply: unknown): string | null {
  return isRecord(reply) && typeof reply.reference === 'string' && reply.reference !== '' ? reply.reference : null;
}

export function savedDiagnosticText(path: string): string {
  return `Guardado en ${path}. Envíalo a ${SUPPORT_EMAIL} y cuéntanos qué pasó.`;
}

/** Codes a failed report may carry, first match wins. */
export const SEND_ERROR_TABLE: readonly { code: string; message: string }[] = [
  { code: 'TRAKO_SIGNED_OUT', message: 'Tu sesión terminó. Vuelve a iniciar sesión.' },
  { code: 'network_error', message: 'No hay conexión con KOVI DJ. Revisa tu internet e inténtalo de nuevo.' },
  { code: 'rate_limited', message: 'Enviaste varios mensajes seguidos. Espera un poco e inténtalo de nuevo.' },
  { code: 'mail_failed', message: 'El mensaje no pudo salir. Inténtalo de nuevo en unos minutos.' },
  { code: 'invalid_name', message: 'Escribe tu nombre o nombre de DJ.' },
  { code: 'invalid_message', message: 'Escribe un mensaje.' },
  { code: 'empty_message', message: 'Escribe un mensaje.' },
];

export function sendErrorText(error: string): string {
  const row = SEND_ERROR_TABLE.find(({ code }) => error.includes(code));
  if (row) return row.message;
  const rest = error.replace(/^Error:\s*/, '').trim();
  return rest !== '' ? `No se pudo enviar (${rest}). Inténtalo de nuevo.` : 'No se pudo enviar. Inténtalo de nuevo.';
}

type ViewDocument = Pick<Document, 'visibilityState' | 'hasFocus'>;

/** Whether the window is visible and has the input focus. */
export function windowInView(doc: ViewDocument | undefined = globalThis.document): boolean {
  if (!doc) return false;
  return doc.visibilityState === 'visible' && doc.hasFocus();
}

export const SIGNED_OUT_CODE = 'TRAKO_SIGNED_OUT';

export type AccountErrorKind = 'signed-out' | 'other';

export interface ClassifiedError {
  kind: AccountErrorKind;
  message: string;
}

/** A separation start refused because the session ended, or any other failure. */
export function classifyAccountError(error: string): ClassifiedError {
  return error.includes(SIGNED_OUT_CODE)
    ? { kind: 'signed-out', message: 'Tu sesión terminó. Inicia sesión para separar.' }
    : { kind: 'other', message: error };
}

/**
 * A text whose separators hold on to the words beside them (no-break
 * spaces), so that a line breaks elsewhere and never starts or ends with one.
 */
export function glueSeparators(text: string): string {
  return text.replaceAll(' · ', '\u00a0·\u00a0');
}

/** Words as a Spanish list: "a", "a y b", "a, b y c". */
export function listText(words: readonly string[]): string {
  return words.length <= 1 ? (words[0] ?? '') : `${words.slice(0, -1).join(', ')} y ${words[words.length - 1]}`;
}
