// The response handler on arbitrary bytes: each chunk of the input puts the slot in a step taken
// from the input, feeds the chunk into the receive ring and runs the handler (and, when the
// input says so, the sequencer). The ring starts at an offset from the input, so passes wrap
// around its end. Whatever the phone sends, the handler must stay inside its buffers and leave
// the slot in a known step with its ring read to where it was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "protocol/response_handler.h"
#include "protocol/sequencer.h"
#include "records/call_records.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

using namespace callforge;

namespace {

constexpr unsigned kPort = 5;
constexpr uint32_t kRows = 8;

struct World {
  test::FakePortDriver ports;
  test::Rig rig{ports};

  World() {
    fuzz::ScratchDir();  // recordings of calls the input ends land there
    ports.AddPort(kPort);
    rig.Start();
    Reopen();
    rig.Slot(0).Port = kPort;
    rig.Doc().Ports[0].Port = kPort;
    rig.Doc().PhonesFound = 1;
  }

  // An answer may make the engine give the phone up and close its port; the next chunk comes
  // from a phone that is there again.
  void Reopen() {
    if (rig.Slot(0).Handle != kInvalidHandle) return;
    PortHandle h = kInvalidHandle;
    if (ports.Open(kPort, h) != OpenResult::Opened) std::abort();
    rig.Slot(0).Handle = h;
  }

  // The state one input may have changed, back to a known start, so a finding replays alone.
  void Reset(FuzzedDataProvider& in) {
    CCallforgeDoc& doc = rig.Doc();
    for (uint32_t j = 0; j < doc.InCount && j < kMaxInRecords; ++j) doc.InRecord(j) = CallRecord{};
    for (uint32_t r = 0; r < kRows; ++r) {
      doc.OutRecord(r) = CallRecord{};
      std::strcpy(doc.OutRecord(r).Number, "13800138000");
    }
    doc.InCount = 0;
    doc.OutCount = kRows;
    doc.CompletedCount = 0;
    doc.ReturnedCount = 0;
    doc.Task = in.ConsumeBool() ? TaskRunning : TaskStopped;
    doc.Settings.VoiceRecord = in.ConsumeBool() ? 1 : 0;
    doc.Settings.ReceiveDtmf = in.ConsumeBool() ? 1 : 0;
    doc.Settings.SmsTextMode = in.ConsumeBool() ? 1 : 0;
    doc.Settings.MaxTalking = 600;
    std::strcpy(doc.Ports[0].SmsText, "hello");
    std::strcpy(doc.Ports[0].DialNumber, "13800138000");

    Reopen();
    DeviceSlot& s = rig.Slot(0);
    ResetRecording(rig.Eng(), 0);
    s.Retries = 0;
    s.PlayingPrompt = 0;
    s.StopVoiceRequest = 0;
    s.DialAnswered = 0;
    s.RadioRestarted = 0;
    s.RefusedDials = 0;
    s.UploadAccepted = 0;
    s.SendSmsRequest = in.ConsumeBool() ? 1 : 0;
    s.OutRow = in.ConsumeIntegralInRange<uint32_t>(0, kRows + 1);  // one past the list too
    s.InRow = 0;
    s.UploadPos = 0;
    const uint32_t start = in.ConsumeIntegralInRange<uint32_t>(0, kRxRingSize - 1);
    s.RxRead = s.RxWrite = start;
    rig.Eng().SmsPopupOpen = rig.Eng().CallPopupOpen = false;
    ports.At(kPort).Written.clear();
    rig.Ui().Messages.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  world.Reset(in);
  Engine& engine = world.rig.Eng();
  DeviceSlot& s = world.rig.Slot(0);
  // Several passes over the same text: later passes meet the ring where earlier ones left it.
  const unsigned passes = in.ConsumeIntegralInRange<unsigned>(1, 3);
  const std::string text = in.ConsumeRemainingBytesAsString();
  for (unsigned pass = 0; pass < passes; ++pass) {
    size_t at = 0;
    while (at < text.size()) {
      // Chunk header: the step (0 keeps the step the handler left), the chunk length, and
      // whether the sequencer runs after the handler.
      const uint8_t stepByte = static_cast<uint8_t>(text[at++]);
      if (at >= text.size()) break;
      const uint8_t lenByte = static_cast<uint8_t>(text[at++]);
      const size_t n = std::min<size_t>(lenByte & 0x7F, text.size() - at);
      if (stepByte != 0) SetSlotStep(engine, 0, static_cast<uint8_t>(stepByte % (kLastStep + 1)));
      for (size_t i = 0; i < n; ++i) {
        s.RxRing[s.RxWrite] = static_cast<uint8_t>(text[at + i]);
        s.RxWrite = (s.RxWrite + 1) % kRxRingSize;
      }
      at += n;
      world.Reopen();
      FUZZ_CHECK(HandleResponses(engine, 0) == 0);
      if (lenByte & 0x80) RunSequencer(engine, 0);
      FUZZ_CHECK(s.Step <= kLastStep);
      FUZZ_CHECK(s.RxRead < kRxRingSize && s.RxWrite < kRxRingSize);
      FUZZ_CHECK(s.Audio.Length <= kWaveDecodeMax);
      FUZZ_CHECK(world.rig.Doc().InCount <= kMaxInRecords);
    }
  }
  return 0;
}
