#include "records/call_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rename_no_replace.h"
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

// How many "_2" to "_<n>" names a recording tries after its own before it gives up.
constexpr int kMaxNameTries = 999;

// "<kind>_<number>_YYYY-MM-DD_hh-mm-ss.wav", stamped with the end of the call; the try-th name
// from 2 on has "_<try>" before ".wav".
void BuildWaveName(const char* kind, const char* number, const CallTime& t, int attempt, char* out,
                   size_t n) {
  char safe[kNumberSize];
  FileSafeNumber(number, safe);
  char suffix[16] = "";
  if (attempt > 1) std::snprintf(suffix, sizeof(suffix), "_%d", attempt);
  std::snprintf(out, n, "%s_%s_%04d-%02d-%02d_%02d-%02d-%02d%s.wav", kind, safe, t.Year, t.Month,
                t.Day, t.Hour, t.Minute, t.Second, suffix);
}

// Gives the provisional file temp its final name, or the first free one after it: two
// recordings of one number that end in the same second (one number on two phones, two callers
// without a number) must not replace each other, nor any file already there. The name given
// goes to out; false when none could be given (temp keeps its name then).
bool SettleUnderFreeName(const char* temp, const char* kind, const char* number, const CallTime& t,
                         char* out, size_t n) {
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    BuildWaveName(kind, number, t, attempt, out, n);
    const int e = RenameNoReplace(temp, out);
    if (e == 0) return true;
    if (e != EEXIST) break;
  }
  out[0] = '\0';
  return false;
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

// What the repair made of a provisional file.
enum class PartFate {
  Settled,  // completed and under its final name
  Dropped,  // shorter than a header: its start failed, it holds no audio and is removed
  Kept,     // not ours, or it could not be repaired: it stays as it is
};

PartFate RepairProvisional(const std::string& name) {
  std::string kind, number;
  if (!ParseProvisionalName(name, kind, number)) return PartFate::Kept;
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PartFate::Kept;
  if (st.st_size < static_cast<off_t>(kWaveHeaderSize))
    return std::remove(name.c_str()) == 0 ? PartFate::Dropped : PartFate::Kept;
  // Stamped with the last write of the audio, before the repair writes the header.
  CallTime t{};
  if (!FileModifiedLocal(name.c_str(), t) || !RepairWaveFile(name.c_str())) return PartFate::Kept;
  char finalName[kRecordingNameSize];
  return SettleUnderFreeName(name.c_str(), kind.c_str(), number.c_str(), t, finalName,
                             sizeof(finalName))
             ? PartFate::Settled
             : PartFate::Kept;
}

// Recording steps of an incoming call; the others are outbound.
bool IsIncomingRecording(uint8_t step) {
  return step >= StepInRing && step <= StepInHangUp;
}

void ReportWriteFailure(Engine& engine, unsigned slot) {
  engine.Ui->MessageBox("写WAVE文件失败!", static_cast<int>(slot));
}

// Creates the slot's provisional file, its header written; reported and false when it cannot.
// A file of that name is an earlier call's whose header could not be completed: it is settled
// first, as the repair of the next start would, and never overwritten.
bool OpenRecording(Engine& engine, unsigned slot, const char* kind, const char* number) {
  DeviceSlot& s = engine.Slots[slot];
  BuildProvisionalName(kind, number, slot, s.RecordingTemp, sizeof(s.RecordingTemp));
  s.RecordingBytes = 0;
  s.RecordingFile = CreateWaveFile(s.RecordingTemp, WaveCreate::New);
  if (!s.RecordingFile && errno == EEXIST && RepairProvisional(s.RecordingTemp) != PartFate::Kept)
    s.RecordingFile = CreateWaveFile(s.RecordingTemp, WaveCreate::New);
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
  // A file whose sizes could not be put in keeps its provisional name: under a final name with
  // zero sizes no repair would ever look at it again.
  char name[kRecordingNameSize];
  if (ok && SettleUnderFreeName(s.RecordingTemp, kind, number, engine.Time->LocalNow(), name,
                                sizeof(name)))
    CopyTextField(rec.Recording, sizeof(rec.Recording), name, sizeof(name));
  else
    ok = false;
  s.RecordingTemp[0] = '\0';
  if (!ok && !failedBefore) ReportWriteFailure(engine, slot);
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
  s.RecordingBytes = 0;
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
  // A WAV file describes at most kWaveDataMax bytes of audio: the recording ends there.
  const bool full = n > kWaveDataMax - s.RecordingBytes;
  const size_t take = full ? kWaveDataMax - s.RecordingBytes : n;
  if (!AppendWaveData(s.RecordingFile, pcm, take)) {
    // Once: the call goes on, and what was written is kept and settled at its end.
    s.RecordingState = RecordingFailed;
    ReportWriteFailure(engine, slot);
    return;
  }
  s.RecordingBytes += static_cast<uint32_t>(take);
  if (full) {
    s.RecordingState = RecordingFailed;
    engine.Ui->MessageBox(kRecordingFullText, static_cast<int>(slot));
  }
}

int RepairRecordings() {
  namespace fs = std::filesystem;
  // The names first: what a folder listing shows of files renamed under it is left open.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string kind, number;
    if (ParseProvisionalName(name, kind, number)) names.push_back(std::move(name));
  }
  int settled = 0;
  for (const std::string& name : names) settled += RepairProvisional(name) == PartFate::Settled;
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
    // The number's source first: a fleet stages its result, and the journal writes the call and
    // that result in one transaction.
    engine.Numbers->Settled(engine, slot);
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
