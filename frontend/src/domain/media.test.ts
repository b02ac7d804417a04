// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { bareExtensionReason, baseName, extension, fileTypeLabel, isMedia, slug, stemName, stemsLabel } from './media';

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
