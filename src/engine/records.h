// The engine's plain records: the three phone slots, the port table, the call table and the
// settings block, with the code tables that name their states. Everything is fixed-size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/seams.h"
#include "records/wave_file.h"

namespace callforge {

constexpr unsigned kSlotCount = 3;
constexpr unsigned kMaxScanPort = 254;
constexpr unsigned kMaxOpenPort = 200;
constexpr unsigned kMaxOutRecords = 10000;
constexpr unsigned kMaxInRecords = 10000;
constexpr unsigned kCallRecordCount = kMaxOutRecords + kMaxInRecords;
constexpr unsigned kRxRingSize = 32768;
constexpr uint32_t kUploadBufferSize = 500000;  // the largest voice prompt
constexpr unsigned kNumberSize = 24;   // 23 characters and the terminator
constexpr unsigned kSmsTextSize = 400;  // 399 bytes and the terminator
constexpr unsigned kKeysSize = 21;      // 20 keys and the terminator
constexpr unsigned kRecordingNameSize = 64;
// A number the network refuses this often (to phones found fit) is failed; a fit phone that
// refuses this many numbers in a row that other phones then place is taken out.
constexpr uint8_t kMaxDialRefusals = 3;

enum TaskState : uint8_t {
  NoTask = 0,
  TaskStopped = 1,
  TaskDone = 2,
  CheckingPhones = 3,
  UploadingVoice = 4,
  TaskRunning = 5,
  TaskWaiting = 6,
  SendingNotice = 7,
  TaskStopping = 8,
};

enum PortStatus : uint8_t {
  PortRemoved = 0,
  PortUnavailable = 1,
  PortOccupied = 2,
  PortChecking = 3,
  PortReady = 4,
  PortOpenFailed = 5,
  PortUploading = 6,
  PortUploadOk = 7,
  PortUploadFailed = 8,
};

enum CallStatus : uint8_t {
  NotCalled = 0,
  Dialing = 1,
  Alerting = 2,
  Talking = 3,
  Succeeded = 4,
  Failed = 5,
  NoAnswer = 6,
  InRinging = 7,
  InAnswering = 8,
  InTalking = 9,
  InAnswered = 10,
  InMissed = 11,
  // An outbound number on the do-not-call list: settled without a dial.
  DoNotCall = 12,
};

enum SlotStep : uint8_t {
  StepClosed = 0,
  StepCheckIdent = 1,
  StepCheckFunction = 2,
  StepCheckRestart = 3,
  StepCheckSim = 4,
  StepCheckImei = 5,
  StepCheckImsi = 6,
  StepCheckSignal = 7,
  StepCheckRecorder = 8,
  StepCheckArmPrompt = 10,
  StepCheckKeyMode = 11,
  StepCheckSave = 12,
  StepGiveUp = 13,
  StepUploadStart = 14,
  StepUploadCommand = 15,
  StepUploadAck = 16,
  StepUploadLastAck = 18,
  StepReady = 19,
  StepDialKeyMode = 20,
  StepDialArmPrompt = 21,
  StepDial = 22,
  StepDialSent = 23,
  StepWaitAnswer = 24,
  StepAlerting = 25,
  StepTalk = 26,
  StepTalkPause = 27,
  StepTalkRecord = 29,
  StepHangUp = 30,
  StepAfterCall = 31,
  StepInRing = 32,
  StepInAnswer = 33,
  StepInTalk = 34,
  StepInTalkPause = 35,
  StepInTalkRecord = 37,
  StepInHangUp = 38,
  StepSmsMode = 39,
  StepSmsErrors = 40,
  StepSmsSubmit = 41,
  StepSmsPrompt = 42,
  StepSmsBody = 43,
  StepSmsResult = 44,
  StepSmsSent = 45,
  StepSmsFailed = 46,
  // Before a phone's first dial (and after a hang-up that was never confirmed): "ATH" sent, the
  // phone's "OK" awaited. It holds the number it is to dial.
  StepClearLine = 47,
  // A dial was refused: "AT+CPIN?" sent, then "AT+CREG?", to learn whether the phone or the
  // number is at fault. It holds the refused number.
  StepAskNetwork = 48,
  StepAskSim = 49,
};
// The highest step code.
constexpr uint8_t kLastStep = StepAskSim;

// Status bar text of a job state; nullptr for UploadingVoice, which keeps the previous text.
const char* TaskStateText(uint8_t task);
// Device view text of a port state; nullptr where the view shows none.
const char* PortStatusText(uint8_t status);
// List view text of a call state; "" for an unknown code.
const char* CallStatusText(uint8_t status);

// Fills a fixed text field from a possibly unterminated one: at most dstSize - 1 bytes up to the
// source's terminator, the rest of the field zero.
inline void CopyTextField(char* dst, size_t dstSize, const char* src, size_t srcSize) {
  std::memset(dst, 0, dstSize);
  const size_t n = strnlen(src, srcSize < dstSize - 1 ? srcSize : dstSize - 1);
  std::memcpy(dst, src, n);
}

// Step groups the engine tests.
inline bool IsIdleStep(uint8_t s) { return s == StepClosed || s == StepGiveUp || s == StepReady; }
inline bool IsOutConnected(uint8_t s) { return s >= StepTalk && s <= StepTalkRecord; }
inline bool IsInConnected(uint8_t s) { return s >= StepInTalk && s <= StepInTalkRecord; }
inline bool IsOutCallStep(uint8_t s) { return s >= StepDialKeyMode && s <= StepTalkRecord; }
// The slot holds a number it is about to dial (its line being cleared first, maybe): no call
// has been placed for it yet.
inline bool IsBeforeDialStep(uint8_t s) {
  return (s >= StepDialKeyMode && s <= StepDial) || s == StepClearLine;
}
inline bool IsInCallStep(uint8_t s) { return s >= StepInRing && s <= StepInTalkRecord; }
inline bool IsSettledOut(uint8_t s) {
  return s == Succeeded || s == Failed || s == NoAnswer || s == DoNotCall;
}
inline bool IsIdleTask(uint8_t t) { return t == NoTask || t == TaskStopped || t == TaskDone; }

struct CallRecord {
  char Number[kNumberSize];
  uint8_t Status;
  uint32_t TalkSeconds;
  CallTime StartTime;
  char Keys[kKeysSize];
  // The WAV file of the call, in the working directory; "" when none was written.
  char Recording[kRecordingNameSize];
  uint8_t Port;  // COM number of the phone that settled the call; 0 before
  uint8_t DialRefusals;  // dials of this row the network refused (kMaxDialRefusals settles it)
  uint8_t RefusedBy;     // slots (bit i: slot i) found fit that refused it since it was placed
  // Attempts: the row's calls settled so far, and those of the local day AttemptDay (days since
  // 1970); when its next attempt is due (local seconds), 0 when none is pending.
  uint8_t Attempts;
  uint8_t DayAttempts;
  uint8_t AttemptsAllowed;  // the most a rule allows it; 0 while no rule called it again
  int32_t AttemptDay;
  int64_t RetryDue;
};

struct DeviceSettings {
  uint8_t VoiceRecord;
  uint8_t RecordDelay;
  uint8_t ReceiveDtmf;
  uint8_t CallPauseMin;
  uint8_t CallPauseMax;
  uint8_t MaxPdd;
  uint8_t MaxAlert;
  uint32_t MaxTalking;
  uint8_t ScheduleEnable[4];
  uint8_t ScheduleStartHour[4];
  uint8_t ScheduleStartMinute[4];
  uint8_t ScheduleEndHour[4];
  uint8_t ScheduleEndMinute[4];
  char AddPrefix[kNumberSize];
  uint8_t SmsTextMode;
  uint8_t NoticeSmsSendFlag;
  char NoticeSmsContent[kSmsTextSize];
  char ManagerNumber[kNumberSize];
  char CustomerSmsContent[kSmsTextSize];
};

struct PortEntry {
  uint8_t Port;
  uint8_t Status;
  uint8_t Selected;
  char Imei[16];
  char Imsi[16];
  uint8_t Signal;
  uint32_t TalkCounter;
  char DialNumber[kNumberSize];
  char SmsText[kSmsTextSize];
};

// The part of the shared record that a new document zero-fills, from Task through CallRecords.
struct JobRecord {
  uint8_t Task;
  uint8_t NumbersLoaded;
  uint32_t PhonesFound;
  uint32_t OutCount;
  uint32_t NextNumber;
  // Rows handed to a phone whose call was never placed (stopped before the dial, or the dial
  // refused): handed out again, oldest first, before NextNumber. Each came from a slot, and a
  // slot takes these before a new row, except while the only one waiting is the one it has just
  // refused. So the rows waiting here and the rows the slots hold are never more than one over
  // the slots.
  uint32_t ReturnedRows[kSlotCount + 1];
  uint32_t ReturnedCount;
  uint32_t CompletedCount;
  uint32_t InCount;
  uint8_t OutRowChanged[kMaxOutRecords];
  uint8_t InRowChanged[kMaxInRecords];
  PortEntry Ports[kSlotCount];
  CallRecord CallRecords[kCallRecordCount];
};

// The document: the shared record of job state, port table, call table and settings.
class CCallforgeDoc : public JobRecord {
 public:
  CCallforgeDoc();

  DeviceSettings Settings;
  char Title[32];

  CallRecord& OutRecord(uint32_t row) { return CallRecords[row]; }
  CallRecord& InRecord(uint32_t row) { return CallRecords[kMaxOutRecords + row]; }

  // Zero-fills Task through CallRecords.
  void ClearJobRecord();
};

enum RecordingState : uint8_t {
  RecordingIdle = 0,    // no audio yet: the file is created with the first block
  RecordingOpen = 1,    // RecordingFile is the provisional file
  RecordingClosed = 2,  // the call's recording is settled; later blocks are not kept
  RecordingFailed = 3,  // a write failed, or the file is full (kWaveDataMax), and was reported;
                        // the call goes on, what was written is settled at its end
};

struct DeviceSlot {
  uint8_t Step;
  uint32_t Countdown;
  uint32_t Retries;
  uint32_t Pause;
  uint32_t OutRow;
  uint32_t InRow;
  uint8_t PlayingPrompt;
  uint8_t StopVoiceRequest;
  uint8_t SendSmsRequest;
  uint8_t DialAnswered;    // the dial command's "OK" has come: a "NO CARRIER" now ends a call
  uint8_t RadioRestarted;  // this check has restarted the phone once already
  // Numbers refused in a row since the phone last placed a call, and the last of them, which
  // the scheduler hands to another phone first.
  uint8_t RefusedDials;
  uint32_t RefusedRow;
  // Numbers this phone refused that other phones then placed, since it last placed one itself
  // (kMaxDialRefusals takes it out).
  uint8_t RefusedPlacedElsewhere;
  // Why the dial in hand was refused, as the journal keeps it: 0 not refused, 1 the number (it
  // counts toward the number's refusals), 2 the phone, or not found out.
  uint8_t DialRefused;
  // A call may be up on the phone (it was just opened or checked, or a hang-up went
  // unconfirmed): it is hung up before the next dial.
  uint8_t LineUnknown;
  uint8_t CallSeen;  // this check saw the reports of a call in progress
  uint8_t CallCut;   // the call being settled was cut by the loss of the phone
  PortHandle Handle;
  uint8_t Port;
  uint8_t RxRing[kRxRingSize];
  uint32_t RxWrite;
  uint32_t RxRead;
  // The voice prompt being uploaded (owned by the Engine, kUploadBufferSize bytes).
  uint8_t* UploadBuffer;
  uint32_t UploadLength;  // 0: no part of the upload under way
  uint32_t UploadPos;
  uint32_t UploadAccepted;  // blocks the phone has answered "+SENDWAVDATA:OK"
  // The call's recording, decoded block by block as it streams in and appended to a file
  // under a provisional name; the call's end puts in the sizes and gives the final name.
  AudioBlockDecoder Audio;
  bool AfterLineFeed;      // the last line the handler took ended with LF
  uint8_t RecordingState;  // one of RecordingState
  std::FILE* RecordingFile;
  char RecordingTemp[kRecordingNameSize];
  uint32_t RecordingBytes;  // audio in the provisional file
};

}  // namespace callforge
