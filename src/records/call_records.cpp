#include "records/call_records.h"

#include <cstdio>
#include <cstring>

#include "records/journal.h"
#include "records/wave_file.h"

namespace callforge {

namespace {

bool IsFileSafe(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
         c == '*' || c == '#' || c == '-';
}

// "<kind>_<number>_YYYY-MM-DD_hh-mm-ss.wav", stamped with the end of the call.
void BuildWaveName(Engine& engine, const char* kind, const char* number, char* out, size_t n) {
  char safe[kNumberSize];
  FileSafeNumber(number, safe);
  const CallTime t = engine.Time->LocalNow();
  std::snprintf(out, n, "%s_%s_%04d-%02d-%02d_%02d-%02d-%02d.wav", kind, safe, t.Year, t.Month,
                t.Day, t.Hour, t.Minute, t.Second);
}

// The row keeps the file's name when it was written, for the report and the player.
void WriteRecording(Engine& engine, unsigned slot, const char* kind, CallRecord& rec) {
  if (engine.Doc->Settings.VoiceRecord != 1) return;
  char name[kRecordingNameSize];
  BuildWaveName(engine, kind, rec.Number, name, sizeof(name));
  const DeviceSlot& s = engine.Slots[slot];
  if (WriteWaveFile(s.RecordingBuffer, s.RecordingLength, name, engine.Ui,
                    static_cast<int>(slot)) == 0)
    CopyTextField(rec.Recording, sizeof rec.Recording, name, sizeof name);
}

}  // namespace

void FileSafeNumber(const char* number, char* out) {
  size_t n = 0;
  for (; n + 1 < kNumberSize && number[n] != '\0'; ++n)
    out[n] = IsFileSafe(number[n]) ? number[n] : '_';
  out[n] = '\0';
}

int WriteCallOutRecord(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return -1;
  CCallforgeDoc& doc = *engine.Doc;
  const uint32_t r = engine.Slots[slot].OutRow;
  if (r >= doc.OutCount || r >= kMaxOutRecords) return -1;
  CallRecord& rec = doc.OutRecord(r);
  const uint8_t before = rec.Status;
  switch (rec.Status) {
    case NotCalled:
    case Dialing:
      rec.Status = Failed;
      break;
    case Alerting:
      rec.Status = NoAnswer;
      break;
    case Talking:
      WriteRecording(engine, slot, "CallOut", rec);
      rec.Status = Succeeded;  // also when the file could not be written
      break;
    default:
      break;  // already final: a second call changes nothing
  }
  if (rec.Status != before) {
    rec.Port = engine.Slots[slot].Port;
    JournalCallSettled(engine, slot, true);
  }
  return 0;
}

int WriteCallInRecord(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return -1;
  const uint32_t j = engine.Slots[slot].InRow;
  if (j >= kMaxInRecords) return -1;
  CallRecord& rec = engine.Doc->InRecord(j);
  switch (rec.Status) {
    case InRinging:
      rec.Status = InMissed;
      break;
    case InAnswering:
    case InTalking:
      rec.Status = InAnswered;
      WriteRecording(engine, slot, "CallIn", rec);
      break;
    default:
      engine.Ui->MessageBox("WriteCallInRecord() valid status!", static_cast<int>(slot));
      return 0;
  }
  rec.Port = engine.Slots[slot].Port;
  JournalCallSettled(engine, slot, false);
  return 0;
}

int AppendKey(char* keys, char key) {
  size_t n = 0;
  while (n < kKeysSize - 1 && keys[n] != '\0') ++n;
  if (n == kKeysSize - 1 || !IsKeyChar(key)) return -1;
  keys[n] = key;
  return 0;
}

}  // namespace callforge
