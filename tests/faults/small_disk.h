// A small tmpfs mounted over a fresh folder, for faults of the disk that only a real file
// system shows: a disk that fills, a folder that turns read-only. Mounting needs root (or
// CAP_SYS_ADMIN); where it is refused the test is skipped with the reason.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace callforge::test {

class SmallDisk {
 public:
  // Mounts bytes of tmpfs; false with why set when that is not allowed here.
  bool Mount(size_t bytes, std::string* why) {
    char pattern[] = "/tmp/callforge-disk-XXXXXX";
    if (!mkdtemp(pattern)) {
      *why = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    dir_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = "cannot mount a tmpfs here (" + std::string(std::strerror(errno)) +
             "); run the suite as root to test a full disk on a real file system";
      rmdir(dir_.c_str());
      dir_.clear();
      return false;
    }
    mounted_ = true;
    return true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Takes all but keep bytes of the free space with a filler file.
  void Fill(size_t keep = 0) {
    const std::filesystem::space_info space = std::filesystem::space(dir_);
    std::FILE* f = std::fopen(Path("filler").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::string block(4096, 'x');
    size_t left = space.available > keep ? space.available - keep : 0;
    while (left > 0) {
      const size_t n = std::min(left, block.size());
      if (std::fwrite(block.data(), 1, n, f) != n) break;
      left -= n;
    }
    std::fclose(f);
  }
  // The folder turns read-only (what was written stays readable).
  void MakeReadOnly() {
    ASSERT_EQ(0, mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr))
        << std::strerror(errno);
  }
  // And writable again.
  void MakeWritable() {
    ASSERT_EQ(0, mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, nullptr))
        << std::strerror(errno);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Enters a folder for the life of the object: the program writes recordings and its settings
// into the working directory.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace callforge::test

#define MOUNT_SMALL_DISK_OR_SKIP(disk, bytes)                \
  do {                                                       \
    std::string why_;                                        \
    if (!(disk).Mount((bytes), &why_)) GTEST_SKIP() << why_; \
  } while (0)
