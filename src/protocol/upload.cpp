#include "protocol/upload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/serial_link.h"

namespace callforge {

namespace {

bool JobOrCheckRunning(uint8_t task) {
  return task == CheckingPhones || task == TaskRunning || task == TaskWaiting ||
         task == SendingNotice || task == TaskStopping;
}

static_assert(kMaxUploadBytes <= kUploadBufferSize);

// Reads at most kMaxUploadBytes of the file into the slot's buffer. Returns the length, or -1
// when the file cannot be opened or read or is empty (a prompt of nothing would leave the phone
// with a block of silence and no error).
long LoadPromptFile(DeviceSlot& s, const char* path) {
  if (!path || !s.UploadBuffer) return -1;
  std::FILE* f = std::fopen(path, "rbe");
  if (!f) return -1;
  const size_t got = std::fread(s.UploadBuffer, 1, kMaxUploadBytes, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || got == 0) return -1;
  return static_cast<long>(got);
}

// The block at UploadPos; the last one is padded with zeros in scratch.
const uint8_t* UploadBlock(const DeviceSlot& s, uint8_t* scratch) {
  const uint8_t* block = s.UploadBuffer + s.UploadPos;
  if (s.UploadPos + kBlockSize <= s.UploadLength) return block;
  const uint32_t n = s.UploadPos < s.UploadLength ? s.UploadLength - s.UploadPos : 0;
  std::memcpy(scratch, block, n);
  std::memset(scratch + n, 0, kBlockSize - n);
  return scratch;
}

}  // namespace

int StartVoiceUpload(Engine& engine, unsigned slot, const char* path) {
  if (slot >= kSlotCount || JobOrCheckRunning(engine.Doc->Task)) return -1;
  DeviceSlot& s = engine.Slots[slot];
  if (s.Step != StepReady) return 0;
  const long length = LoadPromptFile(s, path);
  if (length < 0) {
    s.UploadLength = 0;
    engine.Ui->MessageBox("读录音文件失败!", static_cast<int>(slot));
    return -1;
  }
  if (engine.Doc->Task != UploadingVoice) {
    // The first phone of a request: what earlier uploads left is no part of this one's progress.
    for (DeviceSlot& other : engine.Slots) other.UploadLength = 0;
  }
  s.UploadLength = static_cast<uint32_t>(length);
  s.UploadPos = 0;
  s.UploadAccepted = 0;
  char command[64];
  std::snprintf(command, sizeof(command), "AT+SENDWAVSTART=%u,%u\r", s.UploadLength, kBlockSize);
  WriteText(engine, slot, command);
  s.Retries = 0;
  SetSlotStep(engine, slot, StepUploadStart);
  engine.Row(slot).Status = PortUploading;
  engine.Doc->Task = UploadingVoice;
  return 0;
}

unsigned BlockChecksum(const uint8_t* block) {
  unsigned sum = 0;
  for (unsigned i = 0; i < kBlockSize; ++i) sum += block[i];
  return (256 - sum % 256) % 256;
}

void SendUploadBlockCommand(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  const DeviceSlot& s = engine.Slots[slot];
  if (!s.UploadBuffer || s.UploadPos >= s.UploadLength) return;
  uint8_t scratch[kBlockSize];
  char command[64];
  std::snprintf(command, sizeof(command), "AT+SENDWAVDATA=%u,%u,%u\r", s.UploadPos / kBlockSize + 1,
                kBlockSize, BlockChecksum(UploadBlock(s, scratch)));
  WriteText(engine, slot, command);
}

void WriteUploadBlock(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  DeviceSlot& s = engine.Slots[slot];
  if (!s.UploadBuffer || s.UploadPos >= s.UploadLength) return;
  uint8_t scratch[kBlockSize];
  WriteBlock(engine, slot, UploadBlock(s, scratch));
  s.UploadPos += kBlockSize;
  s.Retries = 0;
  // Every block of the announced length goes out, the last one padded with zeros.
  SetSlotStep(engine, slot, s.UploadPos < s.UploadLength ? StepUploadAck : StepUploadLastAck);
}

int UploadProgressPercent(const Engine& engine) {
  // A block counts once the phone has accepted it. A phone that failed keeps its share in the
  // total and what it had done, so the bar never moves back.
  uint64_t accepted = 0, total = 0;
  for (const DeviceSlot& s : engine.Slots) {
    if (s.UploadLength == 0) continue;
    const uint64_t blocks = (s.UploadLength + kBlockSize - 1) / kBlockSize;
    total += blocks;
    accepted += std::min<uint64_t>(s.UploadAccepted, blocks);
  }
  return total == 0 ? 0 : static_cast<int>(accepted * 100 / total);
}

}  // namespace callforge
