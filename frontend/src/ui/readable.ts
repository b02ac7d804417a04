// SPDX-License-Identifier: MIT
// A block of text that the Tab key stops on (a message to copy, a preview,
// a log that scrolls). Orca says nothing of a focused paragraph, section or
// preformatted block, whatever its label; of a labelled region it says the
// label. So the block is a region whose label carries its text, and it is
// made anew (keyed by that text) when the text changes: Orca keeps the first
// label it read.
export interface ReadableBlock {
  tabIndex: 0;
  role: 'region';
  'aria-label': string;
}

/** The props of a focusable block named `name` (none: its text alone) that shows `text`. */
export function readableBlock(name: string | null, text: string): ReadableBlock {
  const said = text.replace(/\s+/g, ' ').trim();
  return { tabIndex: 0, role: 'region', 'aria-label': name === null ? said : `${name}: ${said}` };
}
