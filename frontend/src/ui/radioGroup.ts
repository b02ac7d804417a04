// SPDX-License-Identifier: MIT
// Keyboard of a group of radio buttons: the group is one stop of the Tab key
// (the checked option, else the first enabled one) and the arrow keys move to
// the next or previous enabled option, wrapping around, and choose it.
import type { KeyboardEvent } from 'react';

export interface RadioState {
  checked: boolean;
  disabled: boolean;
}

/** The index of the option that takes the group's Tab stop, or -1 when all are disabled. */
export function tabStopOf(options: readonly RadioState[]): number {
  const checked = options.findIndex((option) => option.checked && !option.disabled);
  return checked >= 0 ? checked : options.findIndex((option) => !option.disabled);
}

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/** Key handler for the element that holds the group's `[role="radio"]` buttons. */
export function onRadioKeys(event: KeyboardEvent<HTMLElement>): void {
  const step = STEPS[event.key];
  if (step === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
  const radios = [...event.currentTarget.querySelectorAll<HTMLButtonElement>('[role="radio"]')].filter((radio) => !radio.disabled);
  const index = radios.findIndex((radio) => radio === document.activeElement);
  if (index < 0) return;
  event.preventDefault();
  const next = radios[(index + step + radios.length) % radios.length];
  if (!next || next === radios[index]) return;
  next.focus();
  next.click();
}
