// SPDX-License-Identifier: MIT
// The Studio and the History as the root mounts them.
export { Studio } from '../studio/Studio';
export { HistoryScreen } from '../history/HistoryScreen';
