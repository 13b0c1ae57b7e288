#include "records/call_records.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/system_clock.h"
#include "records/journal.h"
#include "records/wave_file.h"

namespace callforge {

namespace {

bool IsFileSafe(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
         c == '*' || c == '#' || c == '-';
}

constexpr char kPartMark[] = ".part";

// "<kind>_<number>_YYYY-MM-DD_hh-mm-ss.wav", stamped with the end of the call.
void BuildWaveName(const char* kind, const char* number, const CallTime& t, char* out, size_t n) {
  char safe[kNumberSize];
  FileSafeNumber(number, safe);
  std::snprintf(out, n, "%s_%s_%04d-%02d-%02d_%02d-%02d-%02d.wav", kind, safe, t.Year, t.Month,
                t.Day, t.Hour, t.Minute, t.Second);
}

// Recording steps of an incoming call; the others are outbound.
bool IsIncomingRecording(uint8_t step) {
  return step >= StepInRing && step <= StepInHangUp;
}

void ReportWriteFailure(Engine& engine, unsigned slot) {
  engine.Ui->MessageBox("写WAVE文件失败!", static_cast<int>(slot));
}

// Creates the slot's provisional file, its header written; reported and false when it cannot.
bool OpenRecording(Engine& engine, unsigned slot, const char* kind, const char* number) {
  DeviceSlot& s = engine.Slots[slot];
  BuildProvisionalName(kind, number, slot, s.RecordingTemp, sizeof(s.RecordingTemp));
  s.RecordingFile = CreateWaveFile(s.RecordingTemp);
  if (!s.RecordingFile) {
    s.RecordingTemp[0] = '\0';
    ReportWriteFailure(engine, slot);
    return false;
  }
  s.RecordingState = RecordingOpen;
  return true;
}

// Settles the slot's recording under its final name, which the row keeps for the report and
// the player. The call's record keeps its status whatever happens to the file.
void WriteRecording(Engine& engine, unsigned slot, const char* kind, CallRecord& rec) {
  DeviceSlot& s = engine.Slots[slot];
  const char* number = rec.Number;
  if (engine.Doc->Settings.VoiceRecord != 1) {
    ResetRecording(engine, slot);
    s.RecordingState = RecordingClosed;
    return;
  }
  if (s.RecordingState == RecordingIdle || s.RecordingState == RecordingClosed) {
    // No audio came: the file holds the header alone, as a call without audio always did.
    if (!OpenRecording(engine, slot, kind, number)) {
      s.RecordingState = RecordingClosed;
      return;
    }
  }
  const bool failedBefore = s.RecordingState == RecordingFailed;
  bool ok = true;
  if (s.RecordingFile) ok = CloseWaveFile(s.RecordingFile);
  s.RecordingFile = nullptr;
  s.RecordingState = RecordingClosed;
  if (s.RecordingTemp[0] == '\0') return;  // never created
  char name[kRecordingNameSize];
  BuildWaveName(kind, number, engine.Time->LocalNow(), name, sizeof(name));
  if (std::rename(s.RecordingTemp, name) != 0)
    ok = false;
  else
    CopyTextField(rec.Recording, sizeof(rec.Recording), name, sizeof(name));
  s.RecordingTemp[0] = '\0';
  if (!ok && !failedBefore) ReportWriteFailure(engine, slot);
}

// "<kind>_<number>.partN" with N 1 to 3: kind and number back, or false.
bool ParseProvisionalName(const std::string& name, std::string& kind, std::string& number) {
  const size_t mark = name.rfind(kPartMark);
  if (mark == std::string::npos || mark + sizeof(kPartMark) != name.size()) return false;
  const char n = name.back();
  if (n < '1' || n > static_cast<char>('0' + kSlotCount)) return false;
  const size_t bar = name.find('_');
  if (bar == std::string::npos || bar > mark) return false;
  kind = name.substr(0, bar);
  if (kind != "CallOut" && kind != "CallIn") return false;
  number = name.substr(bar + 1, mark - bar - 1);
  if (number.size() >= kNumberSize) return false;
  for (char c : number)
    if (!IsFileSafe(c) && c != '_') return false;
  return true;
}

}  // namespace

void BuildProvisionalName(const char* kind, const char* number, unsigned slot, char* out,
                          size_t n) {
  char safe[kNumberSize];
  FileSafeNumber(number, safe);
  std::snprintf(out, n, "%s_%s%s%u", kind, safe, kPartMark, slot + 1);
}

void ResetRecording(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  DeviceSlot& s = engine.Slots[slot];
  if (s.RecordingFile) {
    std::fclose(s.RecordingFile);
    s.RecordingFile = nullptr;
  }
  // Audio of a call that was never settled is nobody's recording.
  if (s.RecordingTemp[0] != '\0') std::remove(s.RecordingTemp);
  s.RecordingTemp[0] = '\0';
  s.RecordingState = RecordingIdle;
  ResetAudioBlocks(s.Audio);
}

void RecordAudioBlock(Engine& engine, unsigned slot, const uint8_t* pcm, size_t n) {
  if (slot >= kSlotCount) return;
  DeviceSlot& s = engine.Slots[slot];
  if (engine.Doc->Settings.VoiceRecord != 1) return;
  if (s.RecordingState == RecordingIdle) {
    const char* kind = IsIncomingRecording(s.Step) ? "CallIn" : "CallOut";
    if (!OpenRecording(engine, slot, kind, engine.Doc->Ports[slot].DialNumber)) {
      s.RecordingState = RecordingFailed;
      return;
    }
  }
  if (s.RecordingState != RecordingOpen) return;
  if (!AppendWaveData(s.RecordingFile, pcm, n)) {
    // Once: the call goes on, and what was written is kept and settled at its end.
    s.RecordingState = RecordingFailed;
    ReportWriteFailure(engine, slot);
  }
}

int RepairRecordings() {
  namespace fs = std::filesystem;
  std::error_code ec;
  int settled = 0;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string kind, number;
    if (!ParseProvisionalName(name, kind, number)) continue;
    // Stamped with the last write of the audio, before the repair writes the header.
    CallTime t{};
    if (!FileModifiedLocal(name.c_str(), t) || !RepairWaveFile(name.c_str())) continue;
    char finalName[kRecordingNameSize];
    BuildWaveName(kind.c_str(), number.c_str(), t, finalName, sizeof(finalName));
    if (std::rename(name.c_str(), finalName) == 0) ++settled;
  }
  return settled;
}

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
