#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace callforge {

namespace {

// The lock file for writing where that is allowed: NFS emulates flock with byte-range locks,
// which take an exclusive lock only on a file open for writing. No symbolic link is followed
// and nothing but a plain file is taken (a FIFO planted there must not block the start).
int OpenLockFile(const std::string& path) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FolderLockResult FolderLock::Take(const std::string& folder) {
  error_ = 0;
  if (fd_ >= 0) return FolderLockResult::Taken;
  int fd = OpenLockFile(folder + "/" + kFolderLockFileName);
  // No lock file to be had (a read-only folder that has none): the folder itself holds the lock.
  if (fd < 0) fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return FolderLockResult::Unavailable;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return FolderLockResult::Held;
    error_ = e;
    return FolderLockResult::Unavailable;
  }
  fd_ = fd;
  return FolderLockResult::Taken;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // the lock goes with the last descriptor of its open file
  fd_ = -1;
}

std::string FolderDisplayName(const std::string& folder) {
  char* path = realpath(folder.c_str(), nullptr);
  if (!path) return folder;
  std::string out = path;
  std::free(path);
  return out;
}

std::string FolderHeldText(const std::string& folder) {
  return "工作文件夹 " + FolderDisplayName(folder) +
         " 已被另一个Callforge程序使用，同一文件夹同时只能运行一个程序!";
}

}  // namespace callforge
