// SPDX-License-Identifier: MIT
// The whole interface from its root over the fake shell, signed in with an
// installed engine unless told otherwise: what the root and layout suites open.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { mount, openHarness, script, type Harness, type ScreenPage } from './harness';

export const ACCOUNT = { signedIn: true, email: 'mario@example.com', djName: 'dj_mario-vega' };
export const TOOLS = {
  ffmpeg: true,
  python: true,
  worker: true,
  cuda: true,
  directml: false,
  device: 'cuda',
  deviceLabel: 'NVIDIA',
  gpuName: 'NVIDIA GeForce RTX 3060',
  torch: '2.5',
  backends: null,
  audioSeparator: true,
  roformerModel: true,
  karaokeModel: true,
  drumsepModel: true,
  message: 'Listo',
};
export const INSTALLED = {
  installed: true,
  variant: 'linux-x86_64',
  missing: [],
  hardware: { gpu: null, nvidia: false, dedicated: false, ramGb: 16, freeGb: 120 },
};
export const NOT_INSTALLED = {
  installed: false,
  variant: 'cpu',
  missing: ['engine-cpu-2026.11.zip'],
  hardware: { gpu: null, nvidia: false, dedicated: false, ramGb: 16, freeGb: 120 },
};
export const POLICY = { minimumVersion: '0.2.0', latestVersion: '0.2.2', downloadUrl: 'https://kovidj.com/trako/descargar' };

export interface RootSetup {
  account?: unknown;
  engine?: unknown;
  policy?: unknown;
  /** Leave `account_state` unanswered. */
  holdAccount?: boolean;
  /** Make the tool check fail. */
  failTools?: boolean;
  /** The tool check's reply. */
  tools?: unknown;
}

/** Silence as 8-bit mono WAV: what the Studio gets for the fake session's stems. */
export function silentWav(seconds = 1, rate = 8_000): Buffer {
  const samples = Math.round(seconds * rate);
  const wav = Buffer.alloc(44 + samples, 0x80);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate, 28);
  wav.writeUInt16LE(1, 32);
  wav.writeUInt16LE(8, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples, 40);
  return wav;
}

/**
 * Opens the harness page with the fake shell answering as a signed-in
 * installation would, runs `prepare` and mounts the root. Stem files under
 * /jobs/ are served as `stemSeconds` of silence.
 */
export async function openRoot(
  target: Pick<Harness, 'browser' | 'server'>,
  setup: RootSetup = {},
  options: { clock?: Date; stemSeconds?: number; prepare?: (page: Page) => Promise<void> } = {},
): Promise<ScreenPage> {
  const opened = await openHarness(target, options.clock);
  const { page } = opened;
  const wav = silentWav(options.stemSeconds ?? 1);
  await page.route('**/jobs/**', (route) => route.fulfill({ status: 200, contentType: 'audio/wav', body: wav }));
  // Timers run only when a test moves the clock.
  if (options.clock) await page.clock.pauseAt(new Date(options.clock.getTime() + 60_000));
  await answerAsInstalled(page, setup);
  await options.prepare?.(page);
  await mount(page, 'root');
  return opened;
}

function answerAsInstalled(page: Page, setup: RootSetup): Promise<void> {
  return script(
    page,
    (fake, s) => {
      if (s.holdAccount) fake.reply('account_state', () => new Promise(() => undefined));
      else fake.reply('account_state', s.account).reply('account_refresh', s.account);
      fake
        .reply('settings_get', { errorReports: true, helpImprove: false })
        .reply('engine_status', s.engine)
        .reply('detect_tools', s.tools)
        .reply('list_jobs', [])
        .reply('app_version_policy', s.policy)
        .reply('mcp_connected_status', { claude: false, chatgpt: false, codex: true, chatgptApp: false })
        .reply('mcp_other_app_setup', s.setup);
      if (s.failTools) fake.fail('detect_tools', 'sin motor');
    },
    {
      account: ACCOUNT,
      engine: INSTALLED,
      policy: POLICY,
      tools: TOOLS,
      setup: {
        path: '/opt/trako/trako-kovi',
        instructions: 'Añade TRAKO como servidor MCP local.',
        command: '"/opt/trako/trako-kovi" --mcp',
        config: '{"mcpServers":{"trako-kovi":{"command":"/opt/trako/trako-kovi","args":["--mcp"]}}}',
        claudeCode: 'claude mcp add --scope user trako-kovi -- "/opt/trako/trako-kovi" --mcp',
      },
      ...setup,
    },
  );
}

/** A separated song as the fake shell gives it to the Studio. */
export interface Session {
  dir: string;
  input: string;
  profile: string;
  format: string;
  stems: Record<string, string>;
  /** The song's length: its waveform's, and the stems' that the player reads. */
  seconds: number;
}

/**
 * Opens `session` in the Studio of the mounted root: the fake shell answers
 * its job and its song's waveform, and the transport shows its length.
 */
export async function openSession(page: Page, session: Session): Promise<void> {
  await script(
    page,
    (fake, s) => {
      fake.reply('open_job', {
        dir: s.dir,
        input: s.input,
        profile: s.profile,
        format: s.format,
        stems: s.stems,
        analysis: { bpm: 124, key: 'A minor', camelot: '8A' },
        singTrack: null,
      });
      const peaks = Array.from({ length: 400 }, (_, i) => 0.3 + 0.6 * Math.abs(Math.sin(i / 7)));
      fake.reply('load_waveform', { peaks, duration: s.seconds, secondsPerPeak: s.seconds / 400 });
    },
    session,
  );
  await page.locator('nav.rail').waitFor();
  await page.evaluate(
    (dir) => (globalThis as unknown as { __controllers: { separation: { openJob(dir: string): Promise<boolean> } } }).__controllers.separation.openJob(dir),
    session.dir,
  );
  await expect.poll(() => page.locator('.transport .seek').getAttribute('max')).toBe(String(session.seconds));
}
