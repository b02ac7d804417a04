// SPDX-License-Identifier: MIT
// The size of a job folder as the delete dialog writes it.

const MIB = 1024 * 1024;
const HALF_MIB = MIB / 2;
const GIB = 1024 * MIB;

export function sizeText(bytes: number): string {
  if (bytes > 0 && bytes < HALF_MIB) return 'menos de 1 MB';
  if (bytes >= 0.05 * GIB) return `${(bytes / GIB).toFixed(1).replace('.', ',')} GB`;
  return `${Math.floor(bytes / MIB + 0.5)} MB`;
}
