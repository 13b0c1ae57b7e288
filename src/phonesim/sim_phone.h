// One simulated KRV-4150 GSM voice phone: the far end of a serial line. Deterministic, no
// threads: the owner feeds it the bytes the program wrote, tells it what time it is, and takes
// the bytes the phone has sent by then. Behaviour is kept in tables (sim_phone.cpp) so that a new
// answer is one row. Everything the phone did is kept as ground truth for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim {

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr uint64_t kNever = ~uint64_t{0};
constexpr size_t kMaxAudioBlock = 4095;  // decoded bytes of one "+NRECD:" block
constexpr size_t kUploadBlockSize = 512;

// What the far end does when the phone places (or receives) a call.
enum class Outcome {
  Answer,       // rings RingSeconds, then talks TalkSeconds and hangs up
  NoAnswer,     // rings until the phone hangs up
  NoCarrier,    // "NO CARRIER" after RingSeconds, without ringing
  Unreachable,  // never rings; nothing until the phone hangs up
  Refused,      // the dial is answered "ERROR" and no call is placed (a barred number)
};

struct KeyPress {
  uint32_t Second;  // talk second (since connection) at which the key is pressed
  char Key;
};

struct CallPlan {
  Outcome Result = Outcome::Answer;
  uint32_t SetupMs = 1000;  // dial command to the first network report
  // Answer: ringing time before the far end picks up. NoCarrier: time to "NO CARRIER".
  // Incoming: how long the caller waits for "ATA" before giving up (a missed call).
  uint32_t RingSeconds = 3;
  uint32_t TalkSeconds = 20;  // far end hangs up after this much talk; kForever: never
  std::vector<KeyPress> Keys;
  uint64_t AudioSeed = 0;  // 0: derived from the phone's seed and the call's index
  // Refused: -1 answers the dial "ERROR", another value "+CME ERROR: <value>" (the reason).
  int RefuseCode = -1;
};

enum class AudioKind { Noise, Tone };

// Ways a phone can misbehave.
struct Faults {
  bool Silent = false;           // answers nothing at all
  uint32_t GarbageEveryMs = 0;   // a line of junk this often (0: never), and before some answers
  bool RadioOff = false;         // "+CFUN: 0" until a restart
  bool RadioNeverOn = false;     // stays off after a restart too
  bool SmsError = false;         // every submitted message gets "+CMS ERROR: 500"
  bool NoNetwork = false;        // not registered: every dial is answered "ERROR"
  int LostRegistration = 2;      // what AT+CREG? reports then: 0 idle, 2 searching, 3 denied
  bool NoSim = false;            // AT+CPIN? "+CME ERROR: 10", not registered, dials "ERROR"
  uint64_t VanishAtMs = kNever;  // from this time on the phone is gone
  // A SIM the operator has blocked: after this many calls placed (0: never), every call ends
  // "NO CARRIER" as soon as it is set up, without ringing.
  uint32_t BlockedAfterCalls = 0;
};

struct PhoneConfig {
  std::string Ident = "K274Q_WMB_PC_IVR";
  std::string Imei = "861234567890123";
  std::string Imsi = "460001234567890";
  int Signal = 23;
  uint32_t LatencyMinMs = 20;    // answers arrive this long after the command ...
  uint32_t LatencyMaxMs = 50;    // ... up to this long (deterministic jitter)
  uint32_t RestartMs = 3000;     // "AT+CFUN=1,1" to "+BEGIN"
  uint32_t AnswerMs = 300;       // "ATA" to "+NTALK: 2"
  uint32_t RingRepeatMs = 3000;  // "+EAIC:" repeats while an incoming call rings
  CallPlan DefaultPlan;
  std::map<std::string, CallPlan> Plans;  // by the dialled text between "ATD" and ";"
  uint32_t AudioBytesPerSecond = 16000;
  uint32_t AudioBlockMs = 200;   // audio per "+NRECD:" block (capped at kMaxAudioBlock bytes)
  uint32_t AudioLineChars = 76;  // Base64 characters per line
  AudioKind Audio = AudioKind::Noise;
  uint32_t NtalkEveryBlocks = 0;  // a "+NTALK: 1" line after every n blocks (0: never)
  bool NtalkInsideBlock = false;  // ... put between the Base64 lines of the block instead
  int SmsMode = 0;                // "+CMGF:" at power-on
  bool DtmfEnabled = true;        // key reports at power-on (AT+ENDTMF)
  bool PromptArmed = false;       // AT+PLAYWAV=2 stored from an earlier session
  uint64_t Seed = 1;
  bool KeepLog = true;  // off for long runs: the ground truth is kept either way
  Faults Fault;
};

// The identity a phone on COM<port> is given: IMEI "86123456789" and IMSI "46000123456", each
// followed by the port in four digits.
void IdentifyByPort(PhoneConfig& config, unsigned port);

enum class Direction { Out, In };

enum class CallEnd {
  Active,       // still going
  FarHangUp,    // the other party hung up ("+NTALK: 0")
  LocalHangUp,  // "ATH"
  NoCarrier,    // "NO CARRIER"
  Missed,       // incoming call not answered in time
  Restart,      // the phone restarted
  Vanished,     // the phone went away
};

struct CallTruth {
  Direction Dir = Direction::Out;
  std::string Number;  // dialled text, or the caller of an incoming call
  Outcome Planned = Outcome::Answer;
  CallEnd End = CallEnd::Active;
  uint64_t StartMs = 0;
  uint64_t RingMs = kNever;     // "+NTALK: 1" (out) / first "+EAIC:" (in)
  uint64_t ConnectMs = kNever;  // "+NTALK: 2"
  uint64_t EndMs = kNever;
  std::string Keys;  // keys reported as "+DTMF:"
  bool PromptPlayed = false;
  uint64_t PromptStartMs = kNever;
  uint64_t PromptStopMs = kNever;   // "AT+PLAYWAV=0" while it played
  uint64_t RecordStartMs = kNever;  // "AT+NREC=1" while connected
  uint32_t AudioBlocks = 0;
  std::vector<uint8_t> Audio;  // the exact PCM bytes streamed
};

enum class SmsMode { Pdu = 0, Text = 1 };

struct SmsTruth {
  uint64_t Ms = 0;
  SmsMode Mode = SmsMode::Pdu;
  std::string Number;       // destination digits ("+" kept for international text-mode numbers)
  int AddressType = 0;      // 0x81 / 0x91 (PDU), 129 / 145 (text, from a leading "+")
  std::string Raw;          // the body as sent: GBK bytes (text) or hexadecimal PDU
  int DeclaredLength = -1;  // PDU mode: the length given with AT+CMGS
  int Dcs = -1;             // PDU mode: data coding scheme
  std::u16string Utf16;     // the text (PDU with UCS2; text mode when it converts)
  std::string Utf8;
  bool Accepted = false;  // answered "+CMGS:"
  int Reference = 0;      // the "+CMGS:" number
  std::string Error;      // why it was refused
};

struct UploadTruth {
  uint64_t StartMs = 0;
  uint32_t AnnouncedLength = 0;
  uint32_t BlockSize = 0;
  uint32_t Blocks = 0;  // blocks stored
  uint32_t BadChecksums = 0;
  uint32_t Refused = 0;        // block commands answered "ERROR"
  std::vector<uint8_t> Bytes;  // stored blocks, in order
  bool Complete() const { return BlockSize && Bytes.size() >= AnnouncedLength; }
};

struct LogEntry {
  uint64_t Ms;
  bool FromProgram;  // true: bytes the program wrote; false: bytes the phone sent (due time)
  std::string Bytes;
};

class SimPhone {
 public:
  explicit SimPhone(PhoneConfig config = {});

  // Bytes from the program, arriving at nowMs.
  void Feed(const uint8_t* data, size_t n, uint64_t nowMs);
  void Feed(std::string_view text, uint64_t nowMs) {
    Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nowMs);
  }
  // Bytes the phone has sent that are due by nowMs, at most max.
  size_t Take(uint8_t* out, size_t max, uint64_t nowMs);
  std::string TakeAll(uint64_t nowMs);
  // Time passes: rings, talk, keys, audio, restarts, vanishing.
  void Advance(uint64_t nowMs);
  // The earliest time from which the phone may have bytes to send (already due: now or
  // earlier); kNever when nothing is pending or planned. Something planned may turn out to
  // send nothing, so a caller looks again at that time.
  uint64_t NextOutputMs() const;
  // Drops every byte already due (the program's open purges the line).
  void DiscardDue(uint64_t nowMs);

  // An incoming call from caller; false when the phone is busy, restarting or gone.
  bool Ring(const std::string& caller, uint64_t nowMs, const CallPlan& plan);
  bool Ring(const std::string& caller, uint64_t nowMs) {
    return Ring(caller, nowMs, config_.DefaultPlan);
  }
  // The phone goes away at once (cable pulled).
  void Vanish(uint64_t nowMs);

  bool Gone(uint64_t nowMs) const { return nowMs >= config_.Fault.VanishAtMs; }
  bool RadioOn() const { return radioOn_; }
  bool InCall() const { return call_.has_value(); }
  int CurrentSmsMode() const { return smsMode_; }
  bool PromptArmed() const { return promptArmed_; }
  bool DtmfEnabled() const { return dtmfEnabled_; }
  // The configuration may be changed between calls (plans, latency, faults, audio); the
  // power-on state (RadioOff, SmsMode, DtmfEnabled, PromptArmed, Seed) is read only once.
  PhoneConfig& Config() { return config_; }
  const PhoneConfig& Config() const { return config_; }

  // Ground truth and the log.
  const std::vector<CallTruth>& Calls() const { return calls_; }
  const std::vector<SmsTruth>& Messages() const { return messages_; }
  const std::vector<UploadTruth>& Uploads() const { return uploads_; }
  const std::vector<LogEntry>& Log() const { return log_; }
  // Every byte the program wrote, in order (from the log).
  std::string Received() const;
  uint32_t Restarts() const { return restarts_; }
  // Dials answered "ERROR" or "+CME ERROR" (no call placed).
  uint32_t RefusedDials() const { return refusedDials_; }
  uint32_t MissedCalls() const;

  // One command row: the text (up to "?" / "=" or whole), how it matches, and its handler.
  struct CommandRow;

 private:
  enum class InputMode { Command, SmsBody, UploadBlock };
  enum class Phase { Setup, Alerting, Connected, InRinging, InAnswering };

  struct ActiveCall {
    size_t Index;  // into calls_
    CallPlan Plan;
    Phase State = Phase::Setup;
    uint64_t PhaseMs = 0;  // when the current phase began
    size_t NextKey = 0;
    uint64_t NextEaicMs = kNever;
    bool Prompt = false;  // prompt playing
    bool Recording = false;
    uint64_t AudioSent = 0;  // bytes streamed so far
    uint64_t AudioSeed = 0;
  };

  struct OutChunk {
    uint64_t DueMs;
    std::string Bytes;
  };

  // Handlers (the command table points at these).
  void CmdOk(std::string_view arg, uint64_t now);
  void CmdIdent(std::string_view arg, uint64_t now);
  void CmdCfunQuery(std::string_view arg, uint64_t now);
  void CmdCfunSet(std::string_view arg, uint64_t now);
  void CmdCpinQuery(std::string_view arg, uint64_t now);
  void CmdCregQuery(std::string_view arg, uint64_t now);
  void CmdCregSet(std::string_view arg, uint64_t now);
  void CmdImei(std::string_view arg, uint64_t now);
  void CmdImsi(std::string_view arg, uint64_t now);
  void CmdCsq(std::string_view arg, uint64_t now);
  void CmdNrecQuery(std::string_view arg, uint64_t now);
  void CmdNrecSet(std::string_view arg, uint64_t now);
  void CmdPlayWav(std::string_view arg, uint64_t now);
  void CmdEnDtmf(std::string_view arg, uint64_t now);
  void CmdCmee(std::string_view arg, uint64_t now);
  void CmdDial(std::string_view arg, uint64_t now);
  void CmdAnswer(std::string_view arg, uint64_t now);
  void CmdHangUp(std::string_view arg, uint64_t now);
  void CmdCpas(std::string_view arg, uint64_t now);
  void CmdCmgfQuery(std::string_view arg, uint64_t now);
  void CmdCmgfSet(std::string_view arg, uint64_t now);
  void CmdCmgs(std::string_view arg, uint64_t now);
  void CmdWavStart(std::string_view arg, uint64_t now);
  void CmdWavData(std::string_view arg, uint64_t now);

  // On a network: radio on, a SIM, registration not lost.
  bool Registered() const;
  void ExecuteLine(const std::string& line, uint64_t now);
  void FinishSms(uint64_t now);
  void FinishUploadBlock(uint64_t now);

  static const CommandRow* Commands(size_t& count);

  // Output. Reply: an answer to the command being run, due at replyDue_; Report: unsolicited,
  // at the given time. Both frame the line as "\r\n" line "\r\n".
  void Reply(std::string_view line);
  void ReplyRaw(std::string_view bytes);
  void Report(std::string_view line, uint64_t at);
  // Opens the call's ground-truth record and makes it the active call.
  void BeginCall(Direction dir, const std::string& number, const CallPlan& plan, Phase state,
                 uint64_t at);
  void Enqueue(std::string bytes, uint64_t due);
  uint32_t Latency();
  void MaybeGarbage(uint64_t at);
  std::string GarbageLine();

  // Calls.
  uint64_t NextCallEvent() const;
  void RunCallEvent(uint64_t at);
  void Connect(uint64_t at);
  void EndCall(CallEnd how, uint64_t at, bool reportNtalk0);
  uint64_t NextAudioDue() const;
  void StreamAudio(uint64_t upTo, bool flush);
  void SendAudioBlock(const std::vector<uint8_t>& pcm, uint64_t at);
  uint8_t AudioByte(uint64_t seed, uint64_t index) const;

  uint64_t Next64();

  PhoneConfig config_;
  uint64_t now_ = 0;
  uint64_t rng_;
  bool gone_ = false;
  bool radioOn_;
  bool promptArmed_;
  bool dtmfEnabled_;
  int smsMode_;
  uint64_t restartDoneMs_ = kNever;  // restarting until then
  uint64_t nextGarbageMs_ = kNever;
  uint32_t restarts_ = 0;
  uint32_t refusedDials_ = 0;
  uint32_t placedDials_ = 0;  // outgoing calls placed

  InputMode mode_ = InputMode::Command;
  std::string line_;
  bool lineOverflow_ = false;
  std::string smsBody_;
  SmsTruth pendingSms_;
  uint64_t blockDeadlineMs_ = kNever;
  std::vector<uint8_t> block_;
  uint32_t blockNumber_ = 0;
  uint32_t blockChecksum_ = 0;
  uint32_t nextBlock_ = 1;
  int smsReference_ = 0;

  std::optional<ActiveCall> call_;
  std::deque<OutChunk> out_;
  size_t outOffset_ = 0;  // bytes of out_.front() already taken
  uint64_t lastDueMs_ = 0;
  uint64_t replyDue_ = 0;

  std::vector<CallTruth> calls_;
  std::vector<SmsTruth> messages_;
  std::vector<UploadTruth> uploads_;
  std::vector<LogEntry> log_;
};

}  // namespace phonesim
