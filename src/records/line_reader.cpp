#include "records/line_reader.h"

#include <algorithm>
#include <cstring>

namespace callforge {

namespace {
constexpr size_t kChunkSize = 64 * 1024;
}

LineReader::LineReader(std::FILE* file, size_t keepBytes)
    : file_(file), keep_(keepBytes), chunk_(kChunkSize) {
  line_.reserve(keepBytes);
}

bool LineReader::Next() {
  line_.clear();
  length_ = 0;
  bool any = false;
  while (!failed_) {
    if (pos_ == end_) {
      if (eof_) break;
      size_t n = std::fread(chunk_.data(), 1, chunk_.size(), file_);
      if (n == 0) {
        eof_ = true;
        if (std::ferror(file_)) failed_ = true;
        continue;
      }
      pos_ = 0;
      end_ = n;
    }
    const char* start = chunk_.data() + pos_;
    size_t avail = end_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t take = lf ? static_cast<size_t>(lf - start) : avail;
    if (line_.size() < keep_) line_.append(start, std::min(take, keep_ - line_.size()));
    length_ += take;
    any = true;
    if (lf) {
      pos_ += take + 1;
      return true;
    }
    pos_ = end_;
  }
  return any && !failed_;
}

}  // namespace callforge
