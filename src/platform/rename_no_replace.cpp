#include "platform/rename_no_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace callforge {

namespace {

// The way does not exist on this file system (or kernel): try the next.
bool Unsupported(int e) {
  return e == EINVAL || e == ENOSYS || e == EPERM || e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace

int RenameNoReplaceBy(NoReplaceWay way, const char* from, const char* to) {
  switch (way) {
    case NoReplaceWay::Kernel:
      return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
    case NoReplaceWay::Link:
      if (link(from, to) != 0) return errno;
      if (unlink(from) != 0) {
        // Two names for one file would be settled twice: back to the one it had.
        const int e = errno;
        unlink(to);
        return e;
      }
      return 0;
    case NoReplaceWay::Look: {
      struct stat st {};
      if (lstat(to, &st) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
      return std::rename(from, to) == 0 ? 0 : errno;
    }
  }
  return EINVAL;
}

int RenameNoReplace(const char* from, const char* to) {
  int e = RenameNoReplaceBy(NoReplaceWay::Kernel, from, to);
  if (!Unsupported(e)) return e;
  e = RenameNoReplaceBy(NoReplaceWay::Link, from, to);
  if (!Unsupported(e)) return e;
  return RenameNoReplaceBy(NoReplaceWay::Look, from, to);
}

}  // namespace callforge
