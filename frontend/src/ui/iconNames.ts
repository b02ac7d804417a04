// SPDX-License-Identifier: MIT
// Names of the icon set, and the icons that show each separation goal.
import type { GoalId } from '../domain/profiles';

export const ICON_NAMES = [
  'upload',
  'folder',
  'play',
  'pause',
  'arrow',
  'sliders',
  'check',
  'refresh',
  'music',
  'cpu',
  'info',
  'plus',
  'download',
  'rewind',
  'history',
  'close',
  'bars',
  'key',
  'mail',
  'external',
  'logout',
  'settings',
  'bug',
  'mic',
  'voices',
  'drum',
  'bass',
  'guitar',
  'piano',
  'trash',
  'disc',
  'scissors',
  'undo',
  'sparkle',
  'alert',
  'chevron',
] as const;

export type IconName = (typeof ICON_NAMES)[number];

export const TYPE_ICONS: Readonly<Record<GoalId, readonly IconName[]>> = {
  2: ['mic', 'bars'],
  3: ['mic', 'voices', 'bars'],
  4: ['mic', 'drum', 'bass', 'bars'],
  6: ['mic', 'drum', 'bass', 'guitar', 'piano', 'bars'],
  8: ['mic', 'voices', 'drum', 'disc', 'bass', 'bars'],
};
