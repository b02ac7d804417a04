// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { friendlyMessage } from './friendly';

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
  ])('%j reads %j', (message, shown) => {
    expect(friendlyMessage(message)).toBe(shown);
  });
});
