// SPDX-License-Identifier: MIT
// The worker lives as long as the process that started it. Once that one
// has ended (the application crashed, or was killed with its process group,
// which the worker's own group escapes), nobody reads the worker's progress
// any more, and the files it holds open keep a USB stick from being
// unmounted: the worker then ends at once, with everything it started.
#pragma once

namespace unmixer {

// Starts the watch: a thread waits for the parent's end (through a pidfd,
// else by looking at the parent's id four times a second) and then kills
// the worker's process group when the worker leads it (as the application
// starts it: FFmpeg and any other child go too), else the worker alone.
// From then on the watch stands in for a parent-death signal the launch may
// have set (cleared here: it would end the worker alone, its children left
// running). Does nothing for a worker whose parent is already the system's
// first process. Call once, early.
void watch_parent();

}  // namespace unmixer
