// SPDX-License-Identifier: MIT
// What the History says of the folders whose drive did not answer its
// listing or failed a look in it (a hung network share, a stalled or worn
// stick): their sessions are shown as they were last seen, if they were,
// and brought up to date once the folder answers.

export function silentFoldersText(folders: readonly string[]): string | null {
  if (folders.length === 0) return null;
  if (folders.length === 1) {
    return `La carpeta «${folders[0]}» no responde; sus sesiones se pondrán al día aquí cuando responda.`;
  }
  const named = folders.map((folder) => `«${folder}»`);
  const list = `${named.slice(0, -1).join(', ')} y ${named[named.length - 1]}`;
  return `Las carpetas ${list} no responden; sus sesiones se pondrán al día aquí cuando respondan.`;
}
