// SPDX-License-Identifier: MIT
// A row of buttons acting as one single-choice radio group.
import { onRadioKeys, tabStopOf } from '../ui/radioGroup';

export interface SegmentOption<T extends string> {
  id: T;
  name: string;
  title?: string;
  disabled?: boolean;
}

interface Props<T extends string> {
  label: string;
  selected: T | null;
  options: readonly SegmentOption<T>[];
  disabled?: boolean;
  onChange: (id: T) => void;
}

export function Segmented<T extends string>({ label, selected, options, disabled = false, onChange }: Props<T>) {
  const stop = tabStopOf(options.map((option) => ({ checked: option.id === selected, disabled: disabled || option.disabled === true })));
  return (
    <div className="seg" role="radiogroup" aria-label={label} onKeyDown={onRadioKeys}>
      {options.map((option, index) => {
        const on = option.id === selected;
        return (
          <button
            key={option.id}
            type="button"
            role="radio"
            aria-checked={on}
            className={on ? 'on' : undefined}
            tabIndex={index === stop ? 0 : -1}
            title={option.title}
            disabled={disabled || option.disabled === true}
            onClick={() => onChange(option.id)}
          >
            {option.name}
          </button>
        );
      })}
    </div>
  );
}
