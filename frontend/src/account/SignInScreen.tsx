// SPDX-License-Identifier: MIT
// The sign-in screen: sign-in happens in the system browser, which comes back
// through the deep link; this screen starts it and waits.
import { useRef, useState } from 'react';
import { PROVIDER_NAMES, type AccountController, type Provider } from '../controllers/AccountController';
import { useStore } from '../controllers/store';
import { MAKER_PRIVACY_URL, MAKER_TERMS_URL, SUPPORT_EMAIL } from '../common/config';
import { savedDiagnosticText, signInErrorText, signInLinkProblemText } from '../common/messages';
import { BrandLogo, DialogFrame, ExternalLink, Wordmark } from '../common/widgets';
import { announce } from '../ui/announcer';
import { Icon } from '../ui/icons';

function GoogleLogo() {
  return (
    <svg width={18} height={18} viewBox="0 0 48 48" aria-hidden="true" focusable="false">
      <path fill="#FFC107" d="M43.6 20.1H42V20H24v8h11.3C33.7 32.7 29.2 36 24 36c-6.6 0-12-5.4-12-12s5.4-12 12-12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 12.9 4 4 12.9 4 24s8.9 20 20 20 20-8.9 20-20c0-1.3-.1-2.6-.4-3.9z" />
      <path fill="#FF3D00" d="m6.3 14.7 6.6 4.8C14.7 15.1 19 12 24 12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 16.3 4 9.7 8.3 6.3 14.7z" />
      <path fill="#4CAF50" d="M24 44c5.2 0 9.9-2 13.4-5.2l-6.2-5.2C29.2 35.1 26.7 36 24 36c-5.2 0-9.6-3.3-11.3-7.9l-6.5 5C9.5 39.6 16.2 44 24 44z" />
      <path fill="#1976D2" d="M43.6 20.1H42V20H24v8h11.3c-.8 2.2-2.2 4.2-4.1 5.6l6.2 5.2C37 39.2 44 34 44 24c0-1.3-.1-2.6-.4-3.9z" />
    </svg>
  );
}

function MicrosoftLogo() {
  return (
    <svg width={16} height={16} viewBox="0 0 21 21" aria-hidden="true" focusable="false">
      <rect x={1} y={1} width={9} height={9} fill="#f25022" />
      <rect x={11} y={1} width={9} height={9} fill="#7fba00" />
      <rect x={1} y={11} width={9} height={9} fill="#00a4ef" />
      <rect x={11} y={11} width={9} height={9} fill="#ffb900" />
    </svg>
  );
}

export function SignInScreen({ account }: { account: AccountController }) {
  const { login } = useStore(account);
  return (
    <div className="auth-screen">
      <BrandLogo size={600} alt="" className="auth-wm-f" />
      <div className="auth-wm bottom" aria-hidden="true">
        TRAKO
      </div>
      <header className="auth-brand">
        <BrandLogo size={44} />
        <Wordmark />
      </header>
      <main className="auth-split">
        <section className="auth-hero">
          <h1 tabIndex={-1} data-focus-entry="">
            Separa tus canciones en <em>pistas</em>
          </h1>
          <p>TRAKO separa voz, coros, batería, bajo y más en tu propio PC. Tu música no sale de tu equipo.</p>
        </section>
        {login.status === 'waiting' ? (
          <WaitingCard account={account} provider={login.provider} linkProblem={login.linkProblem} />
        ) : (
          <section className="auth-card" aria-labelledby="signin-title">
            <h2 id="signin-title">Inicia sesión</h2>
            <p>
              Entra con tu cuenta de Google o Microsoft. Es la misma cuenta de Zentaro: si ya la tienes, entra con ella. Si
              es tu primera vez, se crea gratis.
            </p>
            {login.status === 'error' && (
              <p className="notice error auth-error" role="alert">
                <Icon name="info" size={18} />
                {signInErrorText(login.error)}
              </p>
            )}
            <ProviderButton account={account} provider="google" />
            <ProviderButton account={account} provider="microsoft" />
            <p className="auth-legal">
              Al continuar aceptas los <ExternalLink href={MAKER_TERMS_URL}>Términos y Condiciones</ExternalLink> y la{' '}
              <ExternalLink href={MAKER_PRIVACY_URL}>Política de Privacidad</ExternalLink>.
            </p>
            <SignInHelp account={account} />
          </section>
        )}
      </main>
      <footer className="auth-brandline">
        <BrandLogo size={22} alt="" />
        <span>Hecho por Kovi DJ · kovidj.com</span>
      </footer>
    </div>
  );
}

function ProviderButton({ account, provider }: { account: AccountController; provider: Provider }) {
  return (
    <button type="button" className="oauth-button" onClick={() => void account.startLogin(provider)}>
      {provider === 'google' ? <GoogleLogo /> : <MicrosoftLogo />}
      Continuar con {PROVIDER_NAMES[provider]}
    </button>
  );
}

function WaitingCard({
  account,
  provider,
  linkProblem,
}: {
  account: AccountController;
  provider: Provider;
  linkProblem: string | undefined;
}) {
  const noWayBack = signInLinkProblemText(linkProblem);
  return (
    <section className="auth-card" aria-labelledby="waiting-title" aria-live="polite">
      <div className="auth-spinner" role="progressbar" aria-label="Esperando al navegador" />
      <h2 id="waiting-title">Termina en tu navegador</h2>
      <p>
        Abrimos {PROVIDER_NAMES[provider]} en tu navegador. Cuando aceptes, vuelve aquí: TRAKO se abre solo y ya estarás dentro.
      </p>
      {noWayBack !== null && (
        <p className="notice error auth-error" role="alert">
          <Icon name="info" size={18} />
          {noWayBack}
        </p>
      )}
      <button type="button" className="button auth-block" onClick={() => void account.startLogin(provider)}>
        Abrir el navegador otra vez
      </button>
      <button type="button" className="button ghost auth-block" onClick={() => void account.cancelLogin()}>
        Cancelar y elegir otra cuenta
      </button>
      <p className="auth-legal">¿Tarda mucho? Revisa que el navegador no esté minimizado.</p>
      <SignInHelp account={account} />
    </section>
  );
}

function SignInHelp({ account }: { account: AccountController }) {
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const busy = useRef(false);
  const save = async () => {
    if (busy.current) return;
    busy.current = true;
    setSaving(true);
    setError(null);
    const result = await account.exportDiagnostic();
    if (result.ok) setPath(result.value);
    else setError(`No se pudo guardar el diagnóstico: ${result.error}`);
    busy.current = false;
    setSaving(false);
  };

  const reveal = async (file: string) => {
    setError(null);
    const result = await account.revealFile(file);
    if (!result.ok) setError(`No se pudo mostrar el archivo: ${result.error}`);
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(SUPPORT_EMAIL);
      setCopied(true);
      announce('Correo copiado.');
    } catch {
      setCopied(false);
    }
  };

  return (
    <>
      <button type="button" className="auth-help-link" onClick={() => setOpen(true)}>
        ¿Problemas para iniciar sesión?
      </button>
      {open && (
        <DialogFrame className="dialog-modal" labelledBy="signin-help-title" describedBy="signin-help-copy" onClose={() => setOpen(false)}>
          <div aria-live="polite">
            <h2 id="signin-help-title">¿Problemas para iniciar sesión?</h2>
            <p id="signin-help-copy" className="dialog-copy">
              Guarda un diagnóstico de tu equipo y envíalo a <span className="mono">{SUPPORT_EMAIL}</span> contando qué pasó. No
              incluye tus canciones ni tu correo.
            </p>
            {path !== null && (
              <p className="auth-help-saved" data-announce="signin-diagnostic">
                {savedDiagnosticText(path)}{' '}
                <button type="button" className="link-btn" aria-label="Mostrar el archivo del diagnóstico" onClick={() => void reveal(path)}>
                  Mostrar el archivo
                </button>
              </p>
            )}
            {error !== null && (
              <p className="form-error" role="alert">
                {error}
              </p>
            )}
            <div className="dialog-actions">
              {/* Unavailable while it saves, but it keeps the keyboard focus:
                  a second press does nothing. */}
              <button type="button" className="button primary" aria-disabled={saving || undefined} onClick={() => void save()}>
                {saving ? 'Guardando…' : path !== null ? 'Guardar otra vez' : 'Guardar diagnóstico'}
              </button>
              <button type="button" className="button ghost" onClick={() => void copy()}>
                {copied ? 'Correo copiado' : 'Copiar correo'}
              </button>
              <button type="button" className="button ghost" onClick={() => setOpen(false)}>
                Cerrar
              </button>
            </div>
          </div>
        </DialogFrame>
      )}
    </>
  );
}
