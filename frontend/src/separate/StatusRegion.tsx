// SPDX-License-Identifier: MIT
// The separation's status region: each announcement of announce.ts is said
// once, as a paragraph of its own added to a polite live region. Only the
// added paragraph is read (not atomic); the ones before it go once a newer
// one has stood long enough to be read. Each is also announced through the
// desktop, whose screen reader reads no live region of the page.
import { useLayoutEffect, useRef, useState } from 'react';
import { announce } from '../ui/announcer';
import { NOTHING_HEARD, nextAnnouncements, tellsAnEnd, withSaid, type Announcement, type AnnounceInputs } from './announce';

interface Props {
  inputs: AnnounceInputs;
  /** The processing screen shows the running job. */
  following: boolean;
}

export function StatusRegion({ inputs, following }: Props) {
  const heard = useRef(NOTHING_HEARD);
  const nextId = useRef(1);
  const [said, setSaid] = useState<readonly Announcement[]>([]);

  // After every render: the state the root hands down changes with each event.
  useLayoutEffect(() => {
    const step = nextAnnouncements(heard.current, inputs, following);
    heard.current = step.heard;
    if (step.said.length === 0) return;
    for (const text of step.said) announce(text, tellsAnEnd(text) ? 'lead' : 'news');
    const firstId = nextId.current;
    nextId.current += step.said.length;
    const now = Date.now();
    setSaid((kept) => withSaid(kept, step.said, now, firstId));
  });

  return (
    <div id="separation-status" className="sr-only" role="status" aria-atomic="false">
      {said.map((announcement) => (
        <p key={announcement.id}>{announcement.text}</p>
      ))}
    </div>
  );
}
