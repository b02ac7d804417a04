// SPDX-License-Identifier: MIT
// Preloaded by the benchmark of what flushing to disk costs (not shipped):
// fsync and fdatasync return at once and flush nothing, so the same run can
// be timed with and without them.
extern "C" {

int fsync(int) { return 0; }
int fdatasync(int) { return 0; }

}  // extern "C"
