/*
 * Provides what the fuzz targets share: a scratch folder made and entered once, on the first call,
 * and removed when the run exits normally; whole-file read and write helpers; and a helper that
 * hands a fake port to slot 0.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::fuzz {

const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/callforge-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
      std::perror("scratch folder");
      std::abort();
    }
    // The folder goes when the run ends normally; a crash leaves it for a look.
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return new std::string(pattern);
  }();
  return *dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads every byte, NUL included; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first makes a failed flush show in the stream state checked next.
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

void AttachPhone(test::Rig& rig, test::FakePortDriver& ports, unsigned port) {
  PortHandle h = kInvalidHandle;
  if (ports.Open(port, h) != OpenResult::Opened) std::abort();
  rig.Slot(0).Handle = h;
  rig.Slot(0).Port = port;
  rig.Doc().Ports[0].Port = port;
}

}  // namespace callforge::fuzz
