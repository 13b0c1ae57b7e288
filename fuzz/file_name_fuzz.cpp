// The caller number on its way to a file name: a phone's "+EAIC:" report carries any bytes
// between its quotes, the handler keeps them as the call's number, and the recording of the
// answered call is written under a name made from it. Whatever the number, the file must land
// in the working folder under a name with no '/', no "..", no control character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <filesystem>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "protocol/response_handler.h"
#include "records/call_records.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

using namespace callforge;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kPort = 5;

struct World {
  test::FakePortDriver ports;
  test::Rig rig{ports};
  fs::path dir;

  World() : dir(fs::canonical(fuzz::ScratchDir())) {
    ports.AddPort(kPort);
    rig.Doc().Settings.VoiceRecord = 1;
    rig.Start();
    fuzz::AttachPhone(rig, ports, kPort);
  }
};

// No character that could steer the path or hide in a listing.
bool SafePart(const std::string& part) {
  if (part.find("..") != std::string::npos) return false;
  for (unsigned char c : part)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  Engine& engine = world.rig.Eng();
  CCallforgeDoc& doc = world.rig.Doc();
  DeviceSlot& s = world.rig.Slot(0);

  // The helper alone, on any bytes: same length (up to the field), only safe characters.
  {
    char number[kNumberSize] = {};
    std::memcpy(number, data, std::min<size_t>(size, kNumberSize - 1));
    char safe[kNumberSize];
    FileSafeNumber(number, safe);
    FUZZ_CHECK(std::strlen(safe) == std::strlen(number));
    FUZZ_CHECK(SafePart(safe));
  }

  // The whole road, from the report on the line to the file on disk.
  std::string report = "+EAIC: 1,\"";
  for (size_t i = 0; i < size; ++i)
    if (data[i] != '\r' && data[i] != '\n') report += static_cast<char>(data[i]);
  report += "\",129\r\n";
  if (report.size() >= kRxRingSize - 1) return -1;  // more than the ring holds: not a line
  doc.InCount = 0;
  doc.InRecord(0) = CallRecord{};
  s.RxRead = s.RxWrite = 0;
  SetSlotStep(engine, 0, StepReady);
  for (char c : report) s.RxRing[s.RxWrite++] = static_cast<uint8_t>(c);
  FUZZ_CHECK(HandleResponses(engine, 0) == 0);
  // The answer table goes by the first text a line contains: a "number" holding "OK" or
  // "NTALK:" makes the line that answer, and no call comes in.
  if (doc.InCount == 0) return 0;
  FUZZ_CHECK(doc.InCount == 1 && s.InRow == 0);
  doc.InRecord(0).Status = InTalking;
  FUZZ_CHECK(WriteCallInRecord(engine, 0) == 0);

  unsigned files = 0;
  for (const auto& entry : fs::directory_iterator(world.dir)) {
    ++files;
    const std::string name = entry.path().filename().string();
    if (!SafePart(name) || name.rfind("CallIn_", 0) != 0 || !entry.is_regular_file() ||
        fs::canonical(entry.path()).parent_path() != world.dir) {
      std::fprintf(stderr, "recording written as \"%s\"\n", entry.path().c_str());
      FUZZ_CHECK(!"recording named outside the rules");
    }
    fs::remove(entry.path());
  }
  FUZZ_CHECK(files == 1);
  FUZZ_CHECK(world.rig.Ui().Messages.empty());
  world.ports.At(kPort).Written.clear();
  return 0;
}
