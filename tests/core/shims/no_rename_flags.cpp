// SPDX-License-Identifier: MIT
// Preloaded into a test's process: renameat2 with any flag answers EINVAL,
// as on file systems that have no RENAME_NOREPLACE or RENAME_EXCHANGE
// (ntfs-3g and other FUSE file systems, network file systems); a rename
// without flags is a plain one. With TRAKO_TEST_NO_LINKS set, linkat
// answers EPERM too, as on FAT and exFAT.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return renameat(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  if (getenv("TRAKO_TEST_NO_LINKS") != nullptr) {
    errno = EPERM;
    return -1;
  }
  using Linkat = int (*)(int, const char*, int, const char*, int);
  const auto real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

}  // extern "C"
