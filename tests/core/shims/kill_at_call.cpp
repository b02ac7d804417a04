// SPDX-License-Identifier: MIT
// Preloaded into a test's program to cut a removal short at a chosen system
// call, as a crash, a power cut or a logout would. From the first call that
// makes, moves or removes a name beginning with ".trako-" on, it counts the
// calls that change the file system (creating opens, renames, links,
// unlinks, new folders, writes, flushes, truncations, locks):
//   TRAKO_KILL_AT=N          SIGKILL just before the N-th of them;
//   TRAKO_KILL_STARTED_FD=F  writes one byte to F at the first (for a kill
//                            from outside at a random moment);
//   TRAKO_KILL_COUNT=PATH    writes the count there when the program exits;
//   TRAKO_SWAP_NAME=S, TRAKO_SWAP_FROM=P
//                            before the first rename of an entry named S
//                            (its old or its new name), renames the file P
//                            onto S in that folder: another program of the
//                            user's swapping its own file in;
//   TRAKO_TAKE_NAME=BYTES    and once the entry has left S, a new file of
//                            these bytes takes the name S;
//   TRAKO_FAIL_EXCHANGE=E    a rename that exchanges fails with errno E;
//   TRAKO_KILL_ON=rename     counting begins at the first rename or link of
//                            such a name instead (an export's commit; the
//                            no-replace move that gives an export's
//                            placeholder its name, as it is reserved, is
//                            passed over, for the count and the swap);
//   TRAKO_FLOCK_FAILS=E      flock of a removal's note fails with errno E,
//                            as on file systems that refuse locks;
//   TRAKO_HOLD_AT=N, TRAKO_HOLD_FILE=P
//                            just before the N-th of those calls, makes the
//                            file P.held and waits until the file P exists
//                            (a removal held up mid-way, as on a slow drive).
// The programs it starts do not inherit it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> calls{0};
long kill_at = 0;
int started_fd = -1;
const char* count_file = nullptr;
const char* swap_name = nullptr;
const char* swap_from = nullptr;
std::atomic<bool> swapped{false};
const char* take_bytes = nullptr;
std::atomic<bool> taken{false};
int fail_exchange = 0;
bool on_rename = false;
int flock_fails = 0;
long hold_at = 0;
const char* hold_file = nullptr;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool ours(const char* name) {
  if (name == nullptr) return false;
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  return std::strncmp(base, ".trako-", 7) == 0;
}

// Held up until the test lets it go on.
void hold() {
  if (hold_file == nullptr) return;
  char held[4096];
  std::snprintf(held, sizeof held, "%s.held", hold_file);
  using Openat = int (*)(int, const char*, int, ...);
  static const auto open_at = real<Openat>("openat");
  const int saved = errno;
  const int fd = open_at(AT_FDCWD, held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  while (::access(hold_file, F_OK) != 0) ::usleep(10'000);
  errno = saved;
}

// One call that changes the file system, about the names given.
void step(const char* a = nullptr, const char* b = nullptr, bool rename = false) {
  if (!counting.load() && (ours(a) || ours(b)) && (rename || !on_rename)) {
    counting = true;
    if (started_fd >= 0) {
      const char byte = 's';
      (void)!::write(started_fd, &byte, 1);
      ::close(started_fd);
      started_fd = -1;
    }
  }
  if (!counting.load()) return;
  const long n = ++calls;
  if (kill_at > 0 && n >= kill_at) ::raise(SIGKILL);
  if (hold_at > 0 && n == hold_at) hold();
}

bool is(const char* name, const char* wanted) {
  if (name == nullptr || wanted == nullptr) return false;
  const char* base = std::strrchr(name, '/');
  return std::strcmp(base ? base + 1 : name, wanted) == 0;
}

void swap_in(int dirfd, const char* name) {
  if (swap_name == nullptr || swap_from == nullptr || !is(name, swap_name) || swapped.exchange(true)) return;
  using Renameat = int (*)(int, const char*, int, const char*);
  static const auto rename_at = real<Renameat>("renameat");
  const int saved = errno;
  (void)rename_at(AT_FDCWD, swap_from, dirfd, name);
  errno = saved;
}

// After a rename that took the entry away from S.
void take_name(int dirfd, const char* name, int result) {
  if (result != 0 || take_bytes == nullptr || !swapped.load() || !is(name, swap_name) || taken.exchange(true)) return;
  using Openat = int (*)(int, const char*, int, ...);
  static const auto open_at = real<Openat>("openat");
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto write_to = real<Write>("write");
  const int saved = errno;
  const int fd = open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write_to(fd, take_bytes, std::strlen(take_bytes));
    ::close(fd);
  }
  errno = saved;
}

__attribute__((constructor)) void start() {
  if (const char* n = getenv("TRAKO_KILL_AT")) kill_at = atol(n);
  if (const char* f = getenv("TRAKO_KILL_STARTED_FD")) started_fd = atoi(f);
  count_file = getenv("TRAKO_KILL_COUNT");
  swap_name = getenv("TRAKO_SWAP_NAME");
  swap_from = getenv("TRAKO_SWAP_FROM");
  take_bytes = getenv("TRAKO_TAKE_NAME");
  if (const char* e = getenv("TRAKO_FAIL_EXCHANGE")) fail_exchange = atoi(e);
  if (const char* on = getenv("TRAKO_KILL_ON")) on_rename = std::strcmp(on, "rename") == 0;
  if (const char* e = getenv("TRAKO_FLOCK_FAILS")) flock_fails = atoi(e);
  if (const char* n = getenv("TRAKO_HOLD_AT")) hold_at = atol(n);
  hold_file = getenv("TRAKO_HOLD_FILE");
  unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) void finish() {
  if (count_file == nullptr) return;
  if (FILE* f = fopen(count_file, "w")) {
    fprintf(f, "%ld\n", calls.load());
    fclose(f);
  }
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    step(path);
  }
  using Openat = int (*)(int, const char*, int, ...);
  static const auto f = real<Openat>("openat");
  return f(dirfd, path, flags, mode);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  const bool reserving = on_rename && !counting.load() && (flags & RENAME_NOREPLACE) != 0 && !ours(newpath);
  if (!reserving) {
    step(oldpath, newpath, true);
    swap_in(olddirfd, oldpath);
    swap_in(newdirfd, newpath);
  }
  if ((flags & RENAME_EXCHANGE) != 0 && fail_exchange != 0) {
    errno = fail_exchange;
    return -1;
  }
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto f = real<Renameat2>("renameat2");
  const int r = f(olddirfd, oldpath, newdirfd, newpath, flags);
  if ((flags & RENAME_EXCHANGE) == 0) take_name(olddirfd, oldpath, r);
  return r;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  step(oldpath, newpath, true);
  swap_in(olddirfd, oldpath);
  swap_in(newdirfd, newpath);
  using Renameat = int (*)(int, const char*, int, const char*);
  static const auto f = real<Renameat>("renameat");
  const int r = f(olddirfd, oldpath, newdirfd, newpath);
  take_name(olddirfd, oldpath, r);
  return r;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  step(oldpath, newpath, true);
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const auto f = real<Linkat>("linkat");
  return f(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
  step(path);
  using Unlinkat = int (*)(int, const char*, int);
  static const auto f = real<Unlinkat>("unlinkat");
  return f(dirfd, path, flags);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  step(path);
  using Mkdirat = int (*)(int, const char*, mode_t);
  static const auto f = real<Mkdirat>("mkdirat");
  return f(dirfd, path, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (fd > 2) step();
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto f = real<Write>("write");
  return f(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  step();
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto f = real<Pwrite>("pwrite");
  return f(fd, data, size, at);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) { return pwrite(fd, data, size, at); }

int fsync(int fd) {
  step();
  using Fsync = int (*)(int);
  static const auto f = real<Fsync>("fsync");
  return f(fd);
}

int ftruncate(int fd, off_t size) {
  step();
  using Ftruncate = int (*)(int, off_t);
  static const auto f = real<Ftruncate>("ftruncate");
  return f(fd, size);
}

int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

int fdatasync(int fd) {
  step();
  using Fdatasync = int (*)(int);
  static const auto f = real<Fdatasync>("fdatasync");
  return f(fd);
}

// Whether the open file `fd` is a removal's note.
bool is_note(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  const std::size_t length = std::strlen(base);
  return std::strncmp(base, ".trako-quitando-", 16) == 0 && length > 5 && std::strcmp(base + length - 5, ".nota") == 0;
}

int flock(int fd, int operation) {
  if ((operation & LOCK_EX) != 0) step();
  if (flock_fails != 0 && is_note(fd)) {
    errno = flock_fails;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const auto f = real<Flock>("flock");
  return f(fd, operation);
}

}  // extern "C"
