// Line-by-line reading of the 8-bit text files the operator hands us (settings, number lists).
// A line ends at LF, which is removed; a CR before it stays part of the line, as the files are
// read without line-end translation. A last line without LF is still a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace callforge {

class LineReader {
 public:
  // file stays owned by the caller. Only the first keepBytes of each line are kept, so a line of
  // megabytes costs no more memory than a short one; Length() still counts every byte.
  LineReader(std::FILE* file, size_t keepBytes);

  // Moves to the next line. False at the end of the file or on a read error (see Failed()).
  bool Next();
  // The kept bytes of the current line (may hold NUL bytes).
  std::string_view Line() const { return line_; }
  // All bytes of the current line before its LF.
  uint64_t Length() const { return length_; }
  // True once reading failed (a directory, an I/O error); Next() then stays false.
  bool Failed() const { return failed_; }

 private:
  std::FILE* file_;
  size_t keep_;
  std::vector<char> chunk_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string line_;
  uint64_t length_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// Closes a FILE* when it goes out of scope.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace callforge
