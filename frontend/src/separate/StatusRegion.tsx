// SPDX-License-Identifier: MIT
// The separation's status region: each news of the separation (announce.ts,
// told by the root's narrator) is a paragraph of its own added to a polite
// live region. Only the added paragraph is read (not atomic); the ones before
// it go once a newer one has stood long enough to be read. The desktop's
// screen reader reads no live region of the page: the narrator also tells it.
import type { Announcement } from './announce';

export function StatusRegion({ said }: { said: readonly Announcement[] }) {
  return (
    <div id="separation-status" className="sr-only" role="status" aria-atomic="false">
      {said.map((announcement) => (
        <p key={announcement.id}>{announcement.text}</p>
      ))}
    </div>
  );
}
