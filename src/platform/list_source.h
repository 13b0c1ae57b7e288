// Reading a whole number list, once, whatever its path names: a file, a FIFO, a pipe the shell
// made (`--list <(...)` names /dev/fd/N), or standard input (/dev/stdin). A pipe can be read
// only once, so everything that needs the list (its numbers, its hash) works on these bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace callforge {

// More than this is no number list (a million numbers with a few columns beside them fit).
inline constexpr size_t kMaxListBytes = size_t{256} << 20;

// Reads all of path into bytes. "-" and /dev/stdin (standard input), /dev/fd/N and
// /proc/self/fd/N are read from the descriptor this program already holds (the shell's end of the
// pipe), not opened again. A FIFO that no program writes to yet: waiting() (may be empty) is called
// once, then the read waits for a writer and takes what it writes until it closes. False with
// errno's code in *error (EFBIG past kMaxListBytes, EISDIR for a folder); bytes then holds nothing.
bool ReadListSource(const std::string& path, std::string& bytes, int* error,
                    const std::function<void()>& waiting = {});

}  // namespace callforge
