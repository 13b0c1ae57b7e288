#include "protocol/upload.h"

#include <cstdio>
#include <cstring>

#include "engine/serial_link.h"

namespace callforge {

namespace {

bool JobOrCheckRunning(uint8_t task) {
  return task == CheckingPhones || task == TaskRunning || task == TaskWaiting ||
         task == SendingNotice || task == TaskStopping;
}

// Reads at most kMaxUploadBytes of the file into the slot's buffer, zero-padded to whole
// blocks. Returns the length, or -1 when the file cannot be opened or read or is empty (a
// prompt of nothing would leave the phone with a block of silence and no error).
long LoadPromptFile(DeviceSlot& s, const char* path) {
  if (!path || !s.RecordingBuffer) return -1;
  std::FILE* f = std::fopen(path, "rbe");
  if (!f) return -1;
  ClearRecording(s);
  const size_t got = std::fread(s.RecordingBuffer, 1, kMaxUploadBytes, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  uint32_t padded = static_cast<uint32_t>((got + kBlockSize - 1) / kBlockSize * kBlockSize);
  // The buffer is not zero-filled at start, so the tail of the last block is cleared here.
  std::memset(s.RecordingBuffer + got, 0, padded - got);
  if (padded > s.RecordingHighWater) s.RecordingHighWater = padded;
  if (failed || got == 0) return -1;
  return static_cast<long>(got);
}

}  // namespace

int StartVoiceUpload(Engine& engine, unsigned slot, const char* path) {
  if (slot >= kSlotCount || JobOrCheckRunning(engine.Doc->Task)) return -1;
  DeviceSlot& s = engine.Slots[slot];
  if (s.Step != StepReady) return 0;
  const long length = LoadPromptFile(s, path);
  if (length < 0) {
    s.RecordingLength = 0;
    engine.Ui->MessageBox("读录音文件失败!", static_cast<int>(slot));
    return -1;
  }
  s.RecordingLength = static_cast<uint32_t>(length);
  s.UploadPos = 0;
  char command[64];
  std::snprintf(command, sizeof(command), "AT+SENDWAVSTART=%u,%u\r", s.RecordingLength, kBlockSize);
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
  if (!s.RecordingBuffer || s.UploadPos > kMaxUploadBytes) return;
  char command[64];
  std::snprintf(command, sizeof(command), "AT+SENDWAVDATA=%u,%u,%u\r", s.UploadPos / kBlockSize + 1,
                kBlockSize, BlockChecksum(s.RecordingBuffer + s.UploadPos));
  WriteText(engine, slot, command);
}

void WriteUploadBlock(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  DeviceSlot& s = engine.Slots[slot];
  if (!s.RecordingBuffer || s.UploadPos > kMaxUploadBytes) return;
  WriteBlock(engine, slot, s.RecordingBuffer + s.UploadPos);
  s.UploadPos += kBlockSize;
  s.Retries = 0;
  // Every block of the announced length goes out, the last one padded with zeros.
  SetSlotStep(engine, slot, s.UploadPos < s.RecordingLength ? StepUploadAck : StepUploadLastAck);
}

}  // namespace callforge
