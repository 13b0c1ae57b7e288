// One program works in one working folder at a time. Two copies in one folder would repair each
// other's live recordings and offer each other's running job as unfinished, so every program
// that works in a folder (the window, the station) takes this lock before it touches anything
// there, and ends when another holds it.
//
// The lock is flock(2) on "callforge.lock" in the folder: the kernel drops it when its holder
// ends in any way, so a killed program never blocks the next start. It is not inherited by the
// programs the holder starts (the audio player, say).
#pragma once

#include <string>

namespace callforge {

inline constexpr char kFolderLockFileName[] = "callforge.lock";

enum class FolderLockResult {
  Taken,        // this object holds the folder now
  Held,         // another program (or another FolderLock of this one) holds it
  Unavailable,  // the folder cannot be locked here at all (see Error())
};

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the folder without waiting. The lock file is created when missing; in a folder where
  // it cannot be created (read-only) the folder itself is locked, which needs no file. Taking
  // a folder this object already holds returns Taken.
  FolderLockResult Take(const std::string& folder = ".");
  // Lets the folder go; the destructor does the same.
  void Release();

  bool Holds() const { return fd_ >= 0; }
  // The errno of the last Unavailable, 0 otherwise.
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The folder as a message names it: its absolute path, or the name as given when that cannot be
// found.
std::string FolderDisplayName(const std::string& folder = ".");

// The one message of a program that finds its folder held, UTF-8: "工作文件夹 <path> 已被另一个
// Callforge程序使用，同一文件夹同时只能运行一个程序!"
std::string FolderHeldText(const std::string& folder = ".");

}  // namespace callforge
