// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { defaultMixer, mixSelection, mixerFor, presetMixer, quickMixesFor, type Mixer } from './mixer';
import { STEM_IDS, type StemId } from './stems';

const audible = (mixer: Mixer): StemId[] => STEM_IDS.filter((id) => !mixer[id].muted);

describe('mixers', () => {
  it('starts with every stem audible at full volume', () => {
    const mixer = defaultMixer();
    expect(Object.keys(mixer)).toEqual([...STEM_IDS]);
    expect(STEM_IDS.every((id) => mixer[id].volume === 1 && !mixer[id].solo)).toBe(true);
  });

  it('mutes lead and backing of a kit_dj result, whose vocals already hold both', () => {
    expect(mixerFor('kit_dj').lead.muted).toBe(true);
    expect(mixerFor('kit_dj').backing.muted).toBe(true);
    expect(presetMixer('full', 'kit_dj').lead.muted).toBe(true);
    expect(mixerFor('quality').lead.muted).toBe(false);
  });

  it.each<[string, string, StemId[]]>([
    ['full', 'quality', [...STEM_IDS]],
    ['vocals', 'quality', ['vocals']],
    ['vocals', 'kit_dj', ['vocals']],
    // A sing-along session has no vocals lane: its voices stay audible.
    ['vocals', 'sing', ['lead', 'backing']],
    ['instrumental', 'quality', ['instrumental', 'drums', 'bass', 'kick', 'snare', 'drums_rest', 'guitar', 'piano', 'other']],
    ['instrumental', 'sing', ['instrumental', 'drums', 'bass', 'kick', 'snare', 'drums_rest', 'guitar', 'piano', 'other']],
    ['nodrums', 'six', ['vocals', 'instrumental', 'lead', 'backing', 'bass', 'guitar', 'piano', 'other']],
    ['rhythm', 'kit_dj', ['drums', 'bass', 'kick', 'snare', 'drums_rest']],
  ])('quick mix %s on a %s session leaves %j audible', (preset, profile, expected) => {
    expect(audible(presetMixer(preset, profile))).toEqual(expected);
  });

  it('follows the session lanes given rather than the profile', () => {
    // A session of an unknown profile that holds the sing-along stems.
    expect(audible(presetMixer('vocals', 'legacy', ['lead', 'backing', 'instrumental']))).toEqual(['lead', 'backing']);
  });

  it('offers the drum mixes only when a drum stem is there', () => {
    expect(quickMixesFor(['vocals', 'instrumental']).map((m) => m.id)).toEqual(['full', 'vocals', 'instrumental']);
    expect(quickMixesFor(['vocals', 'kick']).map((m) => m.id)).toEqual(['full', 'vocals', 'instrumental', 'nodrums', 'rhythm']);
  });
});

describe('mixSelection', () => {
  const stems = { vocals: '/j/v.wav', drums: '/j/d.wav', bass: '/j/b.wav', other: '' };
  const order = ['vocals', 'drums', 'bass', 'other'];

  it('takes audible stems with a file, at their clamped volume', () => {
    const mixer = defaultMixer();
    mixer.drums = { muted: false, solo: false, volume: 1.7 };
    mixer.bass = { muted: true, solo: false, volume: 1 };
    mixer.vocals = { muted: false, solo: false, volume: 0.5 };
    expect(mixSelection(order, stems, mixer, null)).toEqual({
      stems: [
        { path: '/j/v.wav', gain: 0.5 },
        { path: '/j/d.wav', gain: 1 },
      ],
      label: 'personalizada',
    });
  });

  it('lets only solo stems sound when any has solo, muted or not', () => {
    const mixer = defaultMixer();
    mixer.bass = { muted: true, solo: true, volume: 0.8 };
    expect(mixSelection(order, stems, mixer, 'full').stems).toEqual([{ path: '/j/b.wav', gain: 0.8 }]);
  });

  it('is empty with every stem at volume 0', () => {
    const mixer = defaultMixer();
    for (const id of STEM_IDS) mixer[id].volume = 0;
    expect(mixSelection(order, stems, mixer, null).stems).toEqual([]);
  });

  it.each([
    ['full', 'completa'],
    ['vocals', 'acapella'],
    ['instrumental', 'instrumental'],
    ['nodrums', 'sin-bateria'],
    ['rhythm', 'solo-ritmo'],
    ['unknown', 'personalizada'],
  ])('labels preset %s as %s', (preset, label) => {
    expect(mixSelection(order, stems, defaultMixer(), preset).label).toBe(label);
  });
});
