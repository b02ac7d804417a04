// SPDX-License-Identifier: MIT
// "Ajustes": processing, the session, the assistant connection, consents,
// reports and the diagnostic, and the version with the update check.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { McpConnectedStatus, Settings } from '../bridge/ipc';
import type { AccountController } from '../controllers/AccountController';
import type { UpdateController } from '../controllers/UpdateController';
import { useStore } from '../controllers/store';
import { updatesDescription } from '../controllers/update';
import { appLogoUrl } from '../common/assets';
import { MAKER_HOME_URL, MAKER_PRIVACY_URL, MAKER_TERMS_URL, RELEASE_LABEL } from '../common/config';
import { displayName } from '../common/messages';
import { DialogFrame, ExternalLink, ToggleSwitch } from '../common/widgets';
import { markOf } from '../ui/announcer';
import { Icon } from '../ui/icons';
import { AssistantSection } from './AssistantSection';

export type SettingsSection = 'general' | 'session' | 'ai' | 'privacy' | 'about';

export const SECTIONS: readonly { id: SettingsSection; label: string }[] = [
  { id: 'general', label: 'General' },
  { id: 'session', label: 'Cuenta' },
  { id: 'ai', label: 'Usar con IA' },
  { id: 'privacy', label: 'Privacidad y diagnóstico' },
  { id: 'about', label: 'Acerca de TRAKO' },
];

interface Props {
  account: AccountController;
  updates: UpdateController;
  initial?: SettingsSection;
  otherAiOpen?: boolean;
  engineLabel: string;
  onOpenEngine: () => void;
  onReport: () => void;
  onClose: () => void;
}

type ExportResult = { ok: true; path: string } | { ok: false; error: string } | null;

function Option({ title, description, children }: { title: string; description: string; children: React.ReactNode }) {
  return (
    <div className="opt">
      <div>
        <strong>{title}</strong>
        <p className="opt-desc">{description}</p>
      </div>
      {children}
    </div>
  );
}

export function SettingsDialog({
  account,
  updates,
  initial = 'privacy',
  otherAiOpen = false,
  engineLabel,
  onOpenEngine,
  onReport,
  onClose,
}: Props) {
  const a = useStore(account);
  const u = useStore(updates);
  const [active, setActive] = useState<SettingsSection>(initial);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [exported, setExported] = useState<ExportResult>(null);
  const [exporting, setExporting] = useState(false);
  const [aiStatus, setAiStatus] = useState<McpConnectedStatus | null>(null);
  const activeButton = useRef<HTMLButtonElement>(null);
  const frame = useRef<HTMLDivElement>(null);

  // The dialog opens with its active section's button focused.
  useEffect(() => {
    activeButton.current?.focus();
  }, []);

  const version = a.version;
  const versionText = version === '' ? 'vista previa' : version;
  const close = () => frame.current?.closest('dialog')?.close();

  const toggle = async (key: keyof Settings, value: boolean) => {
    setSettingsError(null);
    const failure = await account.changeSetting(key, value);
    if (failure !== null) setSettingsError(`No se pudo guardar el ajuste: ${failure}`);
  };

  const exportDiagnostic = async () => {
    setExported(null);
    setExporting(true);
    const result = await account.exportDiagnostic();
    setExporting(false);
    setExported(result.ok ? { ok: true, path: result.value } : { ok: false, error: result.error });
  };

  const signOut = () => {
    close();
    void account.logout();
  };

  const onStatus = useCallback((status: McpConnectedStatus) => setAiStatus(status), []);

  let body: React.ReactNode;
  switch (active) {
    case 'general':
      body = (
        <section aria-labelledby="settings-general-title">
          <h2 id="settings-general-title">General</h2>
          <p className="settings-intro">Cómo trabaja TRAKO en este equipo.</p>
          <Option
            title="Procesamiento"
            description="El audio se procesa en tu ordenador. Aquí ves cómo trabaja tu equipo y puedes volver a comprobarlo."
          >
            {/* Made anew with its words, as they change once the check ends. */}
            <button key={engineLabel} data-focus-id="settings-engine" type="button" className="button" onClick={onOpenEngine}>
              <Icon name="cpu" size={18} />
              {engineLabel}
            </button>
          </Option>
        </section>
      );
      break;
    case 'session':
      body = (
        <section aria-labelledby="settings-session-title">
          <h2 id="settings-session-title">Cuenta</h2>
          <p className="settings-intro">
            {a.state.email ? `Sesión iniciada como ${displayName(a.state)} · ${a.state.email}` : 'Sin sesión.'}
          </p>
          <Option title="Cerrar sesión" description="Vuelves a la pantalla de inicio de sesión.">
            <button type="button" className="button" onClick={signOut}>
              <Icon name="logout" size={18} />
              Cerrar sesión
            </button>
          </Option>
        </section>
      );
      break;
    case 'ai':
      body = <AssistantSection account={account} status={aiStatus} onStatus={onStatus} otherAiOpen={otherAiOpen} />;
      break;
    case 'privacy':
      body = (
        <section aria-labelledby="settings-privacy-title">
          <h2 id="settings-privacy-title">Privacidad y diagnóstico</h2>
          <p className="settings-intro">
            Qué se comparte para detectar fallos y mejorar TRAKO. Tus canciones nunca salen de tu PC.
          </p>
          <Option
            title="Enviar informes de errores"
            description="Si algo falla al separar o al abrir la app, se envía un informe técnico (versión, tipo de separación, equipo y el error) para poder darte soporte."
          >
            <ToggleSwitch
              checked={a.settings.errorReports}
              label="Enviar informes de errores"
              onChange={(value) => void toggle('errorReports', value)}
            />
          </Option>
          <Option
            title="Ayudar a mejorar TRAKO"
            description="Opcional. Datos de uso anónimos: qué tipos de separación se usan y cuánto tardan. Nos ayuda a decidir qué mejorar."
          >
            <ToggleSwitch
              checked={a.settings.helpImprove}
              label="Ayudar a mejorar TRAKO"
              onChange={(value) => void toggle('helpImprove', value)}
            />
          </Option>
          {settingsError !== null && (
            <p className="form-error" role="alert">
              {settingsError}
            </p>
          )}
          <Option title="Reportar un problema" description="Cuéntanos qué pasó. Llega a Kovi DJ con el registro técnico adjunto.">
            <button type="button" className="button" onClick={onReport}>
              <Icon name="bug" size={18} />
              Reportar
            </button>
          </Option>
          <Option
            title="Exportar diagnóstico"
            description="Guarda un archivo con el registro técnico para enviarlo a soporte por correo."
          >
            {/* Unavailable while it runs, but it keeps the keyboard focus;
                a press meanwhile is ignored. */}
            <button
              type="button"
              className="button"
              aria-disabled={exporting || undefined}
              onClick={() => {
                if (!exporting) void exportDiagnostic();
              }}
            >
              {exporting ? 'Exportando…' : 'Exportar'}
            </button>
          </Option>
          {exported &&
            (exported.ok ? (
              <p className="form-ok" role="status" data-announce="">
                Diagnóstico guardado en {exported.path}
              </p>
            ) : (
              <p className="form-error" role="alert">
                No se pudo exportar el diagnóstico: {exported.error}
              </p>
            ))}
          <p className="menu-fine left">
            Nunca se envía tu música, los nombres de tus canciones ni tus archivos. Más detalles en la{' '}
            <ExternalLink href={MAKER_PRIVACY_URL}>Política de Privacidad</ExternalLink>.
          </p>
        </section>
      );
      break;
    default:
      body = (
        <section aria-labelledby="settings-about-title">
          <h2 id="settings-about-title">Acerca de TRAKO</h2>
          <div className="about-brand">
            <img src={appLogoUrl} width={56} height={56} alt="" draggable={false} />
            <div>
              <strong>TRAKO KOVI DJ</strong>
              <p>
                Versión {versionText} · {RELEASE_LABEL}
              </p>
            </div>
          </div>
          <p className="settings-intro">
            TRAKO separa voz, coros, batería, bajo y más en tu propio PC. Tu música no sale de tu equipo.
          </p>
          <Option
            title="Actualizaciones"
            description={updatesDescription(u.packaged)}
          >
            <button
              type="button"
              className="button"
              disabled={!u.available}
              aria-disabled={u.manual.busy || undefined}
              onClick={() => {
                if (!u.manual.busy) void updates.checkNow();
              }}
            >
              <Icon name="refresh" size={18} />
              {u.manual.busy ? 'Buscando…' : 'Buscar actualizaciones'}
            </button>
          </Option>
          {!u.available && <p className="field-note">Las actualizaciones solo funcionan en la aplicación instalada.</p>}
          {/* Marked by its check: the result shown again when the section
              opens again is not said again. */}
          {u.manual.text !== null &&
            (u.manual.failed ? (
              <p className="form-error" role="alert" data-announce={markOf('update-check', u.manual)}>
                {u.manual.text}
              </p>
            ) : (
              <p className="form-ok" role="status" data-announce={markOf('update-check', u.manual)}>
                {u.manual.text}
              </p>
            ))}
          <p className="menu-fine left">
            <ExternalLink href={MAKER_HOME_URL}>kovidj.com</ExternalLink> ·{' '}
            <ExternalLink href={MAKER_TERMS_URL}>Términos y Condiciones</ExternalLink> ·{' '}
            <ExternalLink href={MAKER_PRIVACY_URL}>Política de Privacidad</ExternalLink>
          </p>
        </section>
      );
  }

  return (
    <DialogFrame className="settings-dialog" labelledBy="settings-title" onClose={onClose}>
      <nav className="settings-nav" aria-label="Secciones">
        <h2 id="settings-title" className="settings-nav-heading">
          Ajustes
        </h2>
        {/* The current section is said with its button ("Sección actual"),
            which is made anew as it becomes current, so that a screen
            reader says so under the focus. */}
        {SECTIONS.map((section) => (
          <button
            key={`${section.id}-${section.id === active}`}
            data-focus-id={`settings-${section.id}`}
            ref={section.id === active ? activeButton : undefined}
            type="button"
            className={section.id === active ? 'on' : undefined}
            aria-current={section.id === active ? 'true' : undefined}
            aria-describedby={section.id === active ? 'settings-current' : undefined}
            onClick={() => setActive(section.id)}
          >
            {section.label}
          </button>
        ))}
        <span id="settings-current" hidden>
          Sección actual
        </span>
        <p className="settings-sign">TRAKO {versionText} · Kovi DJ</p>
      </nav>
      <div className="settings-body" ref={frame}>
        <button type="button" className="icon-button settings-close" aria-label="Cerrar ajustes" onClick={close}>
          <Icon name="close" size={18} />
        </button>
        {body}
      </div>
    </DialogFrame>
  );
}
