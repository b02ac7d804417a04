// SPDX-License-Identifier: MIT
// The top bar's summary of the most relevant assistant job.
import type { AssistantPill as PillModel } from '../queue/assistant';
import { Icon } from '../ui/icons';
import { ringDash } from './pill';

export function ProgressRing({ pct }: { pct: number }) {
  return (
    <svg className="ai-ring" width={16} height={16} viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <circle className="track" cx={8} cy={8} r={6} fill="none" strokeWidth={2.4} />
      <circle
        className="arc"
        cx={8}
        cy={8}
        r={6}
        fill="none"
        strokeWidth={2.4}
        strokeLinecap="round"
        strokeDasharray={ringDash(pct)}
        transform="rotate(-90 8 8)"
      />
    </svg>
  );
}

export function AssistantPill({ pill, onClick }: { pill: PillModel; onClick: () => void }) {
  const classes = ['ai-pill'];
  if (pill.kind === 'done') classes.push('done');
  if (pill.kind === 'failed') classes.push('bad');
  return (
    <button type="button" className={classes.join(' ')} aria-label={pill.label} title={pill.title} onClick={onClick}>
      {pill.kind === 'running' ? (
        <ProgressRing pct={pill.pct} />
      ) : (
        <Icon name={pill.kind === 'done' ? 'check' : 'alert'} size={14} />
      )}
      <span>{pill.text}</span>
      {pill.kind === 'done' ? (
        <span className="ai-pill-open">{pill.action}</span>
      ) : (
        pill.kind === 'running' && <Icon name="arrow" size={12} />
      )}
    </button>
  );
}
