// SPDX-License-Identifier: MIT
import type { MouseEvent, ReactNode } from 'react';
import { inDesktopShell, invoke } from '../../bridge/shell';

interface Props {
  href: string;
  className?: string;
  children: ReactNode;
}

/**
 * A link to the maker's pages. In the desktop application the web view must not
 * navigate away, so the click asks the native side to open the system browser;
 * a refusal or failure is ignored. In a plain browser the link works as usual.
 */
export function ExternalLink({ href, className, children }: Props) {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!inDesktopShell()) return;
    event.preventDefault();
    invoke('open_url', { url: href }).catch(() => undefined);
  };
  return (
    <a href={href} className={className} target="_blank" rel="noopener noreferrer" onClick={onClick}>
      {children}
    </a>
  );
}
