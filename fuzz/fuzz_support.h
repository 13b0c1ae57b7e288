// What the fuzz targets share: a scratch working folder (the program writes its files into the
// current directory) and a check that stops the run with a message when a property fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace callforge::test {
class FakePortDriver;
class Rig;
}  // namespace callforge::test

namespace callforge::fuzz {

// Opens the fake port and gives it to slot 0, as the scan gives a connected phone its slot.
void AttachPhone(test::Rig& rig, test::FakePortDriver& ports, unsigned port);

// Makes a fresh folder under TMPDIR, enters it once and returns its path.
const std::string& ScratchDir();

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes bytes to path, replacing it; aborts when that fails (the target cannot go on).
void WriteFile(const std::string& path, const std::string& bytes);

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace callforge::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::callforge::fuzz::Fail(#cond, __FILE__, __LINE__))
