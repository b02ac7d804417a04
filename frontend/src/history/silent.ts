// SPDX-License-Identifier: MIT
// What the History says of the folders whose drive did not answer its
// listing (a hung network share, a stalled stick): their sessions are not
// shown yet, and come once the folder answers.

export function silentFoldersText(folders: readonly string[]): string | null {
  if (folders.length === 0) return null;
  if (folders.length === 1) {
    return `La carpeta «${folders[0]}» no responde; sus sesiones aparecerán aquí cuando responda.`;
  }
  const named = folders.map((folder) => `«${folder}»`);
  const list = `${named.slice(0, -1).join(', ')} y ${named[named.length - 1]}`;
  return `Las carpetas ${list} no responden; sus sesiones aparecerán aquí cuando respondan.`;
}
