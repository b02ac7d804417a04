// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import {
  bareExtensionReason,
  baseName,
  extension,
  fileTypeLabel,
  isMedia,
  shownFileName,
  shownName,
  slug,
  stemName,
  stemsLabel,
} from './media';

describe('paths', () => {
  it.each([
    ['/Users/dj/Music/song.mp3', 'song.mp3'],
    ['C:\\Music\\Set\\track.flac', 'track.flac'],
    ['/Users/dj/Music/folder/', 'folder'],
    ['mixed/sep\\name.wav', 'name.wav'],
    ['plain', 'plain'],
    ['///', '///'],
    ['', ''],
  ])('baseName(%j) is %j', (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each([
    ['/a/Song.MOV', 'mov', true],
    ['/a/song.mp3', 'mp3', true],
    ['/a/clip.m4v', 'm4v', true],
    ['/a/notes.txt', 'txt', false],
    ['/a/noextension', '', false],
    ['/a.dir/noextension', '', false],
    ['/a/song.mp3.part', 'part', false],
    // A name whose only dot leads has no extension, as the system reads it.
    ['/a/.mp3', '', false],
    ['/a/..mp3', 'mp3', true],
  ])('%s has extension %j and is media: %s', (path, ext, media) => {
    expect(extension(path)).toBe(ext);
    expect(isMedia(path)).toBe(media);
  });

  it('labels the file type in capitals', () => {
    expect(fileTypeLabel('/x/a.flac')).toBe('FLAC');
    expect(fileTypeLabel('/x/a')).toBe('');
  });

  it('drops only the last extension from a name', () => {
    expect(stemName('/x/Track.One.flac')).toBe('Track.One');
    expect(stemName('/x/.mp3')).toBe('.mp3');
  });

  it('says why a name made of a dot and a media extension is refused', () => {
    expect(bareExtensionReason('/x/.MP3')).toBe(
      'No se pudo abrir el archivo: el nombre de «.MP3» no tiene nada delante de la extensión y la aplicación no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.',
    );
    for (const path of ['/x/a.mp3', '/x/.txt', '/x/..mp3', '/x/mp3']) expect(bareExtensionReason(path)).toBeNull();
  });
});

describe('names as shown', () => {
  // A name with nothing to see is spelled out, so that no two such songs
  // look or sound alike; any other name is shown as it is.
  it.each([
    ['/m/ .mp3', 'nombre sin letras (espacio)', 'nombre sin letras (espacio).mp3'],
    ['/m/   .mp3', 'nombre sin letras (3 espacios)', 'nombre sin letras (3 espacios).mp3'],
    ['/m/. .mp3', 'nombre sin letras (punto y espacio)', 'nombre sin letras (punto y espacio).mp3'],
    ['/m/\u00a0.mp3', 'nombre sin letras (espacio de no separación)', 'nombre sin letras (espacio de no separación).mp3'],
    ['/m/..mp3', 'nombre sin letras (punto)', 'nombre sin letras (punto).mp3'],
    ['/m/ . ..flac', 'nombre sin letras (espacio, punto, espacio y punto)', 'nombre sin letras (espacio, punto, espacio y punto).flac'],
    ['/m/   ', 'nombre sin letras (3 espacios)', 'nombre sin letras (3 espacios)'],
    ['/m/\u200b\u3164.wav', 'nombre sin letras (carácter U+200B y carácter U+3164)', 'nombre sin letras (carácter U+200B y carácter U+3164).wav'],
    ['/m/\t\t.wav', 'nombre sin letras (2 tabulaciones)', 'nombre sin letras (2 tabulaciones).wav'],
    ['/m/ a .mp3', ' a ', ' a .mp3'],
    ['/m/Track.One.flac', 'Track.One', 'Track.One.flac'],
    ['/m/.mp3', '.mp3', '.mp3'],
  ])('%j is shown as %j, its file as %j', (path, song, file) => {
    expect(shownName(stemName(path))).toBe(song);
    expect(shownFileName(path)).toBe(file);
  });

  it('tells a name of nothing as such', () => {
    expect(shownName('')).toBe('sin nombre');
  });
});

describe('slugs', () => {
  it.each([
    ['Mi Canción.final', 'mi-cancion-final'],
    ['Sin batería', 'sin-bateria'],
    ['Solo ritmo', 'solo-ritmo'],
    ['  --Ñandú & Co!--  ', 'nandu-co'],
    ['¿¡!?', ''],
  ])('slug(%j) is %j', (text, expected) => {
    expect(slug(text)).toBe(expected);
  });

  it('names a multi-stem export after the song, or stems', () => {
    expect(stemsLabel('/music/Mi Canción.final.mp3')).toBe('mi-cancion-final');
    expect(stemsLabel('/music/¿¡.mp3')).toBe('stems');
  });
});
