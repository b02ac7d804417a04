// SPDX-License-Identifier: MIT
// Questions about the engine's tool check (the `detect_tools` reply).
import type { RequestDevice, ToolCheck } from '../bridge/ipc';

export type ProcessingChoice = 'auto' | 'gpu' | 'cpu';

type Check = Partial<ToolCheck> | null | undefined;

const GPU_DEVICES = ['cuda', 'directml', 'mps'];
const READY_DEVICES = ['cpu', 'cuda', 'directml', 'mps'];

export function hasGpu(tools: Check): boolean {
  return GPU_DEVICES.includes(tools?.device ?? '');
}

/** The `device` of a separation request for the processing choice. */
export function requestDevice(choice: string, tools: Check): RequestDevice {
  if (choice === 'cpu') return 'cpu';
  if (choice === 'gpu' && tools && hasGpu(tools)) return tools.device as RequestDevice;
  return 'auto';
}

export function engineReady(tools: Check): boolean {
  return (
    !!tools &&
    tools.ffmpeg === true &&
    tools.python === true &&
    tools.worker === true &&
    READY_DEVICES.includes(tools.device ?? '')
  );
}

/** The words of the top bar's engine button. */
export function engineStatusLine(tools: Check, desktop: boolean, checking: boolean): string {
  if (!desktop) return 'Vista en navegador';
  if (checking) return 'Comprobando el equipo';
  if (engineReady(tools)) return hasGpu(tools) ? 'Aceleración por GPU activa' : 'Procesamiento en CPU';
  return 'Revisar el equipo';
}

const VOICE_MODEL_PROFILES = ['roformer', 'hybrid', 'six_premium', 'kit_dj', 'sing'];

/**
 * Why the engine cannot run a profile, or null. Only an explicit `false`
 * refuses: a missing member, or no tool check at all, counts as present.
 */
export function unavailableReason(profile: string, tools: Check): string | null {
  if (!tools) return null;
  const needsVoice = VOICE_MODEL_PROFILES.includes(profile);
  if (needsVoice && tools.audioSeparator === false) return 'Falta instalar el motor de separación de voz.';
  if (needsVoice && tools.roformerModel === false) return 'Falta descargar el modelo de voz.';
  if (profile === 'kit_dj' && (tools.karaokeModel === false || tools.drumsepModel === false)) {
    return 'Ziz UZ necesita los modelos de coros y batería. Elige otro tipo de separación mientras los instalas.';
  }
  if (profile === 'sing' && tools.karaokeModel === false) {
    return 'Acompañamiento vocal necesita el modelo de coros. Elige otro tipo de separación mientras lo instalas.';
  }
  return null;
}
