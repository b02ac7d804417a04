// SPDX-License-Identifier: MIT
// The page's two images, as the bundler names them.
import appLogoUrl from '../assets/logo-app.svg';
import brandLogoUrl from '../assets/kovi-dj-k.svg';

export { appLogoUrl, brandLogoUrl };
