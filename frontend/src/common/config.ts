// SPDX-License-Identifier: MIT
// Addresses of the maker's site and support, as the native `open_url` accepts them.

export const MAKER_HOME_URL = 'https://kovidj.com';
export const MAKER_TERMS_URL = 'https://kovidj.com/terminos';
export const MAKER_PRIVACY_URL = 'https://kovidj.com/privacidad';
export const SUPPORT_EMAIL = 'soporte@kovidj.com';

export const PRODUCT_NAME = 'TRAKO KOVI DJ';
export const RELEASE_LABEL = 'Beta';
