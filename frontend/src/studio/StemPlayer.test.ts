// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioRig, StemPlayer, type PlayerMix } from './StemPlayer';

// The page's media elements and audio graph, as far as the player uses them.
class FakeElement {
  src = '';
  volume = 1;
  currentTime = 0;
  duration = NaN;
  ended = false;
  crossOrigin: string | null = null;
  preload = '';
  addEventListener(): void {}
  removeEventListener(): void {}
  removeAttribute(): void {
    this.src = '';
  }
  load(): void {}
  pause(): void {}
}

type Call = [method: 'set' | 'target', value: number];

function fakeContext(calls: Map<number, Call[]>) {
  let nodes = 0;
  return {
    currentTime: 0,
    destination: {},
    suspend: () => Promise.resolve(),
    createMediaElementSource: () => ({ connect: (next: unknown) => next }),
    createGain: () => {
      const log: Call[] = [];
      calls.set(nodes++, log);
      return {
        connect: (next: unknown) => next,
        gain: {
          cancelScheduledValues: () => undefined,
          setValueAtTime: (value: number) => log.push(['set', value]),
          setTargetAtTime: (value: number) => log.push(['target', value]),
        },
      };
    },
  } as unknown as AudioContext;
}

const mix = (vocals: { muted: boolean; volume: number }): PlayerMix => ({
  mixer: { vocals: { ...vocals, solo: false }, other: { muted: false, solo: false, volume: 1 } },
  silences: {},
  range: null,
});

describe('StemPlayer', () => {
  beforeEach(() => {
    vi.stubGlobal('Audio', FakeElement);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('sets a new session’s first mix at once instead of fading from the last session’s', () => {
    const calls = new Map<number, Call[]>();
    const rig = new AudioRig(() => fakeContext(calls));
    const player = new StemPlayer((path) => path, rig);
    const stems = { vocals: '/a/vocals.wav', other: '/a/other.wav' };

    player.load(stems);
    rig.graph();
    player.setMix(mix({ muted: true, volume: 1 }));
    player.setMix(mix({ muted: true, volume: 0.5 }));

    // The next session, where the vocals are heard: as the Studio does it,
    // load, then the session's mix.
    player.load({ vocals: '/b/vocals.wav', other: '/b/other.wav' });
    for (const log of calls.values()) log.length = 0;
    player.setMix(mix({ muted: false, volume: 0.8 }));
    expect(calls.get(0)).toEqual([['set', 0.8]]);

    // Within a session a change still fades.
    player.setMix(mix({ muted: true, volume: 0.8 }));
    expect(calls.get(0)).toEqual([
      ['set', 0.8],
      ['target', 0],
    ]);
  });
});
