// SPDX-License-Identifier: MIT
import { brandLogoUrl } from '../assets';
import { PRODUCT_NAME, RELEASE_LABEL } from '../config';

/** The stroked six-bar mark of TRAKO. */
export function BrandMark({ size = 18 }: { size?: number }) {
  return (
    <svg
      className="trako-mark"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.85"
      strokeLinecap="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d="M2 10v3M6 6v11M10 3v18M14 8v7M18 5v13M22 10v3" />
    </svg>
  );
}

/** The maker's logo; decorative uses pass an empty `alt`. */
export function BrandLogo({ size, alt = 'Kovi DJ', className }: { size: number; alt?: string; className?: string }) {
  return <img src={brandLogoUrl} width={size} height={size} alt={alt} draggable={false} className={className} />;
}

export function Wordmark() {
  return (
    <div className="wordmark" role="img" aria-label={`${PRODUCT_NAME} ${RELEASE_LABEL}`}>
      <BrandMark />
      <span>
        TRAKO <span>KOVI DJ</span>
      </span>
      <em className="release-badge">{RELEASE_LABEL}</em>
    </div>
  );
}
