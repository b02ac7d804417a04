// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { checkMessage, friendlyMessage } from './friendly';

describe('friendlyMessage', () => {
  it.each([
    // Rule 10, with the time suffix kept.
    ['Cargando Demucs htdemucs_ft · 0:42', 'Cargando los modelos · 0:42'],
    ['Listo · NVIDIA CUDA · RTX 4070', 'Listo · Aceleración por GPU · RTX 4070'],
    ['Listo · DirectML (AMD/Intel) · Radeon 780M', 'Listo · Aceleración por GPU · Radeon 780M'],
    // Rule 2 is case-sensitive: the hidden word is removed instead.
    ['listo · nvidia cuda · rtx 4070', 'listo · nvidia · rtx 4070'],
    ['MDX23C', 'Procesando el audio'],
    ['MDX23C · 1:05', 'Procesando el audio · 1:05'],
    ['Separando audio · 3:10', 'Separando audio · 3:10'],
    ['Leyendo el archivo', 'Leyendo el archivo'],
    ['No se encuentra FFmpeg en el sistema', 'Falta el componente que lee audio y vídeo. Vuelve a ejecutar el instalador para repararlo.'],
    ['Etapa de voz: DirectML no soportado', 'Una etapa se procesa en CPU en este equipo'],
    ['Cargando modelo karaoke', 'Cargando el modelo de coros'],
    ['Procesando con Karaoke', 'Separando voz principal y coros'],
    ['Cargando DrumSep', 'Cargando el modelo de batería'],
    ['Pasada DrumSep 2/3', 'Separando el kit de batería'],
    ['Cargando BS-RoFormer', 'Cargando el modelo de voz'],
    ['Mel-RoFormer 40%', 'Aislando la voz'],
    ['Demucs 2/4 · 0:07', 'Separando las pistas · 0:07'],
    ['Decodificando con FFmpeg', 'Preparando el audio'],
    ['Escribiendo voz e instrumental Premium', 'Escribiendo voz e instrumental'],
    ['Escribiendo stems Multi 6', 'Escribiendo las pistas'],
    ['Escribiendo stems híbridos', 'Escribiendo las pistas'],
    ['Motor CUDA   listo', 'Motor listo'],
    // A separator beside a hidden word goes with it.
    ['Separando voz e instrumental · Premium', 'Separando voz e instrumental'],
    ['Separando voz e instrumental · Premium · 1:05', 'Separando voz e instrumental · 1:05'],
    ['Premium · Separando', 'Separando'],
    ['Separando · Premium · voz', 'Separando · voz'],
  ])('%j reads %j', (message, shown) => {
    expect(friendlyMessage(message)).toBe(shown);
  });
});

describe('checkMessage', () => {
  const WORKER = 'El motor de separación falló al comprobar este equipo. Vuelve a ejecutar el instalador completo para repararlo y, si sigue fallando, repórtalo desde Ajustes.';
  const START = 'No se pudo poner en marcha el motor de separación. Vuelve a ejecutar el instalador completo para repararlo y, si sigue fallando, repórtalo desde Ajustes.';
  it.each([
    // A failure with the system's text: a sentence of its own, the text apart, never a stage.
    ["El motor no pasó la comprobación: No module named 'demucs'", WORKER, "No module named 'demucs'"],
    ['El motor no pasó la comprobación: Cargando RoFormer falló', WORKER, 'Cargando RoFormer falló'],
    ['El motor no pasó la comprobación: CUDA error: out of memory', WORKER, 'CUDA error: out of memory'],
    ['El motor no pasó la comprobación: ', WORKER, null],
    ['No se pudo ejecutar preflight: Permission denied (os error 13)', START, 'Permission denied (os error 13)'],
    // The check's own sentences, rewritten where they name a component.
    [
      'No se encuentra FFmpeg, que hace falta para leer el audio. Vuelve a ejecutar el instalador para repararlo.',
      'Falta el componente que lee audio y vídeo. Vuelve a ejecutar el instalador para repararlo.',
      null,
    ],
    ['Faltan componentes de la aplicación. Vuelve a ejecutar el instalador completo para repararla.', 'Faltan componentes de la aplicación. Vuelve a ejecutar el instalador completo para repararla.', null],
    ['El motor no respondió como se esperaba. Vuelve a ejecutar el instalador para repararlo.', 'El motor no respondió como se esperaba. Vuelve a ejecutar el instalador para repararlo.', null],
    ['Listo · NVIDIA CUDA · RTX 3060', 'Listo · Aceleración por GPU · RTX 3060', null],
    ['Listo · DirectML (AMD/Intel) · GPU', 'Listo · Aceleración por GPU · GPU', null],
    ['Listo · Procesamiento local en CPU. No necesitas configurar nada.', 'Listo · Procesamiento local en CPU. No necesitas configurar nada.', null],
    // Where a rule would name a stage, the check keeps its words.
    ['MDX23C', 'MDX23C', null],
  ])('%j reads %j', (message, text, detail) => {
    expect(checkMessage(message)).toEqual({ text, detail });
  });
});
