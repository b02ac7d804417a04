// SPDX-License-Identifier: MIT
// The Studio's mixer: one entry per stem, quick mixes, and the stems a mix
// export takes with their gains.
import { profileStems } from './profiles';
import { DRUM_FAMILY, STEM_IDS, type StemId } from './stems';
import { slug } from './media';

export interface MixerEntry {
  muted: boolean;
  solo: boolean;
  /** Used clamped to 0..1. */
  volume: number;
}

export type Mixer = Record<StemId, MixerEntry>;

export const QUICK_MIX_IDS = ['full', 'vocals', 'instrumental', 'nodrums', 'rhythm'] as const;
export type QuickMixId = (typeof QUICK_MIX_IDS)[number];

export interface QuickMix {
  id: QuickMixId;
  label: string;
}

export const QUICK_MIXES: readonly QuickMix[] = [
  { id: 'full', label: 'Completa' },
  { id: 'vocals', label: 'Acapella' },
  { id: 'instrumental', label: 'Instrumental' },
  { id: 'nodrums', label: 'Sin batería' },
  { id: 'rhythm', label: 'Solo ritmo' },
];

const VOICE_STEMS: readonly StemId[] = ['vocals', 'lead', 'backing'];

export function clampVolume(volume: number): number {
  return Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0;
}

export function defaultMixer(): Mixer {
  const mixer = {} as Mixer;
  for (const id of STEM_IDS) mixer[id] = { muted: false, solo: false, volume: 1 };
  return mixer;
}

/** The mixer a result starts with: a `kit_dj` `vocals` stem already holds lead and backing. */
export function mixerFor(profile: string | null | undefined): Mixer {
  const mixer = defaultMixer();
  if (profile === 'kit_dj') {
    mixer.lead.muted = true;
    mixer.backing.muted = true;
  }
  return mixer;
}

function setMuted(mixer: Mixer, ids: Iterable<StemId>, muted: boolean): void {
  for (const id of ids) mixer[id] = { ...mixer[id], muted };
}

/**
 * The mixer of a quick mix, starting from the profile's own. `lanes` are the
 * session's stems (the profile's stem set when not given).
 */
export function presetMixer(
  preset: string,
  profile: string | null | undefined,
  lanes: readonly string[] = profileStems(profile),
): Mixer {
  const mixer = mixerFor(profile);
  switch (preset) {
    case 'vocals': {
      // A sing-along session has no `vocals` lane: its voice is the lead and
      // backing lanes, which must stay audible instead of everything going silent.
      const voice: readonly StemId[] = lanes.includes('vocals') ? ['vocals'] : ['lead', 'backing'];
      setMuted(
        mixer,
        STEM_IDS.filter((id) => !voice.includes(id)),
        true,
      );
      setMuted(mixer, voice, false);
      break;
    }
    case 'instrumental':
      setMuted(mixer, VOICE_STEMS, true);
      break;
    case 'nodrums':
      setMuted(mixer, DRUM_FAMILY, true);
      break;
    case 'rhythm': {
      const rhythm: readonly StemId[] = [...DRUM_FAMILY, 'bass'];
      setMuted(
        mixer,
        STEM_IDS.filter((id) => !rhythm.includes(id)),
        true,
      );
      setMuted(mixer, rhythm, false);
      break;
    }
    default:
      break;
  }
  return mixer;
}

/** The quick mixes offered for a session's stems. */
export function quickMixesFor(stems: readonly string[]): QuickMix[] {
  const drums = stems.some((id) => (DRUM_FAMILY as readonly string[]).includes(id));
  const ids: readonly QuickMixId[] = drums ? QUICK_MIX_IDS : ['full', 'vocals', 'instrumental'];
  return QUICK_MIXES.filter((mix) => ids.includes(mix.id));
}

export interface MixSelection {
  stems: { path: string; gain: number }[];
  label: string;
}

const NEUTRAL: MixerEntry = { muted: false, solo: false, volume: 1 };

/** The stems a mix export takes, with their gains, and the name of the mix. */
export function mixSelection(
  order: readonly string[],
  stems: Readonly<Record<string, string>>,
  mixer: Readonly<Partial<Record<string, MixerEntry>>>,
  activePreset: string | null | undefined,
): MixSelection {
  const kept = order.filter((id) => typeof stems[id] === 'string' && stems[id] !== '');
  const entry = (id: string): MixerEntry => mixer[id] ?? NEUTRAL;
  const anySolo = kept.some((id) => entry(id).solo);
  const selected: { path: string; gain: number }[] = [];
  for (const id of kept) {
    const { muted, solo, volume } = entry(id);
    const sounds = anySolo ? solo : !muted;
    const gain = sounds ? clampVolume(volume) : 0;
    if (gain > 0) selected.push({ path: stems[id] as string, gain });
  }
  const preset = QUICK_MIXES.find((mix) => mix.id === activePreset);
  return { stems: selected, label: preset ? slug(preset.label) : 'personalizada' };
}
