#include "platform/list_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace callforge {

namespace {

// The descriptor a path names that this program already holds, or -1.
int HeldDescriptor(std::string_view path) {
  if (path == "-" || path == "/dev/stdin" || path == "/proc/self/fd/0") return STDIN_FILENO;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), fd);
    if (ec != std::errc() || end != path.data() + path.size() || fd < 0) return -1;
    return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd;
  }
  return -1;
}

// Waits until fd may be read (data, or every writer gone). False with errno set.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Reads fd to its end into bytes; a descriptor left non-blocking is waited on.
bool ReadToEnd(int fd, std::string& bytes, int* error) {
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n > 0) {
      if (bytes.size() + static_cast<size_t>(n) > kMaxListBytes) {
        *error = EFBIG;
        return false;
      }
      bytes.append(block, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReadable(fd)) {
        *error = errno;
        return false;
      }
    } else if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
}

struct Fd {
  int Value;
  ~Fd() {
    if (Value >= 0) ::close(Value);
  }
};

}  // namespace

bool ReadListSource(const std::string& path, std::string& bytes, int* error,
                    const std::function<void()>& waiting) {
  bytes.clear();
  int ignored = 0;
  if (!error) error = &ignored;
  *error = 0;
  bool ok;
  if (const int held = HeldDescriptor(path); held >= 0) {
    ok = ReadToEnd(held, bytes, error);
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      *error = errno;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *error = EISDIR;
      return false;
    }
    // A FIFO is opened without waiting (a blocking open would hang until a writer came, without
    // a word); a read that finds no writer then says so and waits for one.
    const bool fifo = S_ISFIFO(st.st_mode);
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0))};
    if (fd.Value < 0) {
      *error = errno;
      return false;
    }
    if (fifo) {
      char first[4096];
      ssize_t n;
      while ((n = ::read(fd.Value, first, sizeof first)) < 0 && errno == EINTR) {
      }
      if (n > 0) {
        bytes.append(first, static_cast<size_t>(n));
      } else if (n == 0) {
        // No writer: the FIFO's end of file until one opens it. Once one has come, a read
        // that finds none again is the true end.
        if (waiting) waiting();
        if (!WaitReadable(fd.Value)) {
          *error = errno;
          return false;
        }
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *error = errno;
        return false;
      }
    }
    ok = ReadToEnd(fd.Value, bytes, error);
  }
  if (!ok) bytes.clear();
  return ok;
}

}  // namespace callforge
