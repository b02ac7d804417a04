// SPDX-License-Identifier: MIT
// The icon set: 24 × 24 line drawings in the current text colour.
import type { CSSProperties, ReactElement } from 'react';
import { ICON_NAMES, type IconName } from './iconNames';

export { ICON_NAMES, type IconName };

const DRAWINGS: Record<IconName, ReactElement> = {
  upload: (
    <>
      <path d="M12 15V4M7.5 8.5 12 4l4.5 4.5" />
      <path d="M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4" />
    </>
  ),
  folder: <path d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z" />,
  play: <path d="M7 4.5v15l12-7.5Z" />,
  pause: <path d="M8 5v14M16 5v14" />,
  arrow: <path d="M4 12h15M13 6l6 6-6 6" />,
  sliders: <path d="M6 4v16M12 4v16M18 4v16M3.5 9h5M9.5 15h5M15.5 7h5" />,
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
  refresh: (
    <>
      <path d="M19.5 9A8 8 0 0 0 5 7.5M4.5 15A8 8 0 0 0 19 16.5" />
      <path d="M19.5 4v5h-5M4.5 20v-5h5" />
    </>
  ),
  music: (
    <>
      <path d="M9 18V6l11-2v12" />
      <circle cx="6.5" cy="18" r="2.5" />
      <circle cx="17.5" cy="16" r="2.5" />
    </>
  ),
  cpu: (
    <>
      <rect x="6" y="6" width="12" height="12" rx="2" />
      <path d="M10 10h4v4h-4zM9 2.5V6M15 2.5V6M9 18v3.5M15 18v3.5M2.5 9H6M2.5 15H6M18 9h3.5M18 15h3.5" />
    </>
  ),
  info: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v6M12 7.5v.01" />
    </>
  ),
  plus: <path d="M12 5v14M5 12h14" />,
  download: <path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 20h14" />,
  rewind: <path d="M6 5v14M18 5v14L8 12Z" />,
  history: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3.5 2" />
    </>
  ),
  close: <path d="M6 6l12 12M18 6 6 18" />,
  bars: <path d="M4 10v4M8 6v12M12 3v18M16 8v8M20 11v2" />,
  key: (
    <>
      <circle cx="8" cy="15" r="4" />
      <path d="m11 12 9-9M16.5 6.5l2.5 2.5M14 9l2 2" />
    </>
  ),
  mail: (
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="m3.5 6.5 8.5 7 8.5-7" />
    </>
  ),
  external: (
    <>
      <path d="M14 4h6v6M20 4l-9 9" />
      <path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />
    </>
  ),
  logout: (
    <>
      <path d="M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4" />
      <path d="M10 12h10M16 8l4 4-4 4" />
    </>
  ),
  settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
      <circle cx="12" cy="12" r="6.5" />
    </>
  ),
  bug: (
    <>
      <rect x="7.5" y="8" width="9" height="12" rx="4.5" />
      <path d="M12 8v12M9 5.5 10.5 8M15 5.5 13.5 8M3.5 11h4M16.5 11h4M3.5 16h4M16.5 16h4" />
    </>
  ),
  mic: (
    <>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7" />
    </>
  ),
  voices: (
    <>
      <circle cx="9" cy="8" r="3" />
      <circle cx="17" cy="9" r="2.5" />
      <path d="M3.5 19a5.5 5.5 0 0 1 11 0M14.5 14.5a4.5 4.5 0 0 1 6 4.5" />
    </>
  ),
  drum: (
    <>
      <ellipse cx="12" cy="9" rx="8" ry="3" />
      <path d="M4 9v7c0 1.7 3.6 3 8 3s8-1.3 8-3V9M8 12v6M16 12v6M14 3l5 4M10 3 5 7" />
    </>
  ),
  bass: (
    <>
      <path d="m13 11 7.5-7.5M18 3l3 3" />
      <path d="M13 11a4 4 0 0 0-5.5-.5L5 13a3.5 3.5 0 0 0 6 6l2.5-2.5A4 4 0 0 0 13 11Z" />
      <path d="m8.5 15.5 1.5 1.5" />
    </>
  ),
  guitar: (
    <>
      <path d="m14 10 6-6M18.5 2.5l3 3" />
      <path d="M14 10a3.5 3.5 0 0 0-4.5.5 3 3 0 0 1-2.5 1 3.5 3.5 0 0 0-3.5 3.5A5.5 5.5 0 0 0 9 20.5a3.5 3.5 0 0 0 3.5-3.5 3 3 0 0 1 1-2.5A3.5 3.5 0 0 0 14 10Z" />
      <circle cx="10" cy="14" r="1.2" />
    </>
  ),
  piano: (
    <>
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M8 4v16M12 4v16M16 4v16M8 4v9M6.5 4v9h3V4M10.5 4v9h3V4M14.5 4v9h3V4" />
    </>
  ),
  trash: <path d="M4 7h16M9 7V4.5h6V7M6.5 7l1 13h9l1-13M10 11v5M14 11v5" />,
  disc: (
    <>
      <circle cx="12" cy="12" r="9" />
      <circle cx="12" cy="12" r="2.5" />
    </>
  ),
  scissors: (
    <>
      <circle cx="6" cy="7" r="2.5" />
      <circle cx="6" cy="17" r="2.5" />
      <path d="M8.2 8.3 20 17M8.2 15.7 20 7" />
    </>
  ),
  undo: <path d="M9 14 4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3" />,
  sparkle: (
    <>
      <path d="M10 3v3.5M10 13.5V17M3 10h3.5M13.5 10H17M10 6.5C10 8.5 8.5 10 6.5 10 8.5 10 10 11.5 10 13.5 10 11.5 11.5 10 13.5 10 11.5 10 10 8.5 10 6.5Z" />
      <path d="M18 15v2M18 19v2M15 18h2M19 18h2" />
    </>
  ),
  alert: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v6M12 16.5v.01" />
    </>
  ),
  chevron: <path d="m7 10 5 5 5-5" />,
};

interface IconProps {
  name: IconName;
  size?: number;
  style?: CSSProperties;
  className?: string;
}

export function Icon({ name, size = 20, style, className }: IconProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      style={style}
      className={className}
    >
      {DRAWINGS[name]}
    </svg>
  );
}
