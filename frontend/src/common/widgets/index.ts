// SPDX-License-Identifier: MIT
export { ExternalLink } from './ExternalLink';
export { DialogFrame } from './DialogFrame';
export { ToggleSwitch } from './ToggleSwitch';
export { BrandMark, BrandLogo, Wordmark } from './Brand';
export { CaretButton, caretInto } from './CaretButton';
