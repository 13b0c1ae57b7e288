/*
 * Simulates a phone module on a serial line whose clock moves only by the times its caller passes
 * in: Feed takes the program's bytes, Take hands out answers once they are due, and NextOutputMs
 * tells when something next falls due. Feed builds command lines and passes each to ExecuteLine,
 * which finds the first matching row of the command table and calls its handler; handlers queue
 * answers through Reply at replyDue_, a random latency after the command. Advance runs scheduled
 * events in time order (vanishing, the end of a restart, junk lines, upload-block timeouts and
 * call steps), each of which may queue reports. Calls, messages and uploads are kept as truth
 * records in calls_, messages_ and uploads_, to compare with what the program saw. All randomness
 * comes from one seeded generator, so the same seed and inputs give the same output.
 */
#include "phonesim/sim_phone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "phonesim/codec.h"

namespace phonesim {

namespace {

// How a row's text must match the line: all of it, or only its start, the rest becoming the
// argument.
enum class Match { Exact, Prefix };

constexpr uint64_t kUploadBlockTimeoutMs = 5000;  // a block that never completes is dropped
// A line longer than kMaxCommandLine is answered ERROR instead of run; an SMS body past
// kMaxSmsBody is cut.
constexpr size_t kMaxCommandLine = 4096;
constexpr size_t kMaxSmsBody = 4096;
constexpr uint32_t kSubmitMs = 800;  // the network's time to take a short message

// The SplitMix64 finaliser; Next64 iterates it as the generator, so a seed always yields the same
// sequence.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Only the text side is upper-cased, so prefix must already be upper case, as every table row is.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Reads comma-separated unsigned decimal numbers; false on anything else.
bool ParseNumbers(std::string_view text, std::vector<uint64_t>& out) {
  out.clear();
  uint64_t value = 0;
  bool any = false;
  // The loop runs one past the end so the last number is closed like the others; an empty field,
  // as in "1,,2" or an empty argument, fails, and a value is rejected as soon as it passes
  // 0xFFFFFFFF, so the accumulator cannot overflow.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (!any) return false;
      out.push_back(value);
      value = 0;
      any = false;
    } else if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      if (value > 0xFFFFFFFFull) return false;
      any = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The port's last four decimal digits, zero-padded, end both identities, so phones on different
// ports differ; e.g. port 20017 gives the suffix 0017.
void IdentifyByPort(PhoneConfig& config, unsigned port) {
  char digits[8];
  std::snprintf(digits, sizeof(digits), "%04u", port % 10000);
  config.Imei = std::string("86123456789") + digits;
  config.Imsi = std::string("46000123456") + digits;
}

// One row of the command table. Rows are tried in order; the first whose text matches decides.
// Without a handler the row answers its fixed line and "OK".
struct SimPhone::CommandRow {
  const char* Text;
  Match How;
  const char* Answer;
  // Called with the text after the row's name and the command's time.
  void (SimPhone::*Handler)(std::string_view arg, uint64_t now);
};

// Every row has a handler and a null Answer, so each known command is answered by its handler.
const SimPhone::CommandRow* SimPhone::Commands(size_t& count) {
  static const CommandRow kRows[] = {
      {"AT", Match::Exact, nullptr, &SimPhone::CmdOk},
      {"ATI", Match::Exact, nullptr, &SimPhone::CmdIdent},
      {"AT+CFUN?", Match::Exact, nullptr, &SimPhone::CmdCfunQuery},
      {"AT+CFUN=", Match::Prefix, nullptr, &SimPhone::CmdCfunSet},
      {"AT+CPIN?", Match::Exact, nullptr, &SimPhone::CmdCpinQuery},
      {"AT+CREG?", Match::Exact, nullptr, &SimPhone::CmdCregQuery},
      {"AT+CREG=", Match::Prefix, nullptr, &SimPhone::CmdCregSet},
      {"AT+CGSN", Match::Exact, nullptr, &SimPhone::CmdImei},
      {"AT+CIMI", Match::Exact, nullptr, &SimPhone::CmdImsi},
      {"AT+CSQ", Match::Exact, nullptr, &SimPhone::CmdCsq},
      {"AT+NREC?", Match::Exact, nullptr, &SimPhone::CmdNrecQuery},
      {"AT+NREC=", Match::Prefix, nullptr, &SimPhone::CmdNrecSet},
      {"AT+PLAYWAV=", Match::Prefix, nullptr, &SimPhone::CmdPlayWav},
      {"AT+ENDTMF=", Match::Prefix, nullptr, &SimPhone::CmdEnDtmf},
      {"AT&W", Match::Exact, nullptr, &SimPhone::CmdOk},
      {"AT+CMEE=", Match::Prefix, nullptr, &SimPhone::CmdCmee},
      {"ATD", Match::Prefix, nullptr, &SimPhone::CmdDial},
      {"ATA", Match::Exact, nullptr, &SimPhone::CmdAnswer},
      {"ATH", Match::Prefix, nullptr, &SimPhone::CmdHangUp},
      {"AT+CPAS", Match::Exact, nullptr, &SimPhone::CmdCpas},
      {"AT+CMGF?", Match::Exact, nullptr, &SimPhone::CmdCmgfQuery},
      {"AT+CMGF=", Match::Prefix, nullptr, &SimPhone::CmdCmgfSet},
      {"AT+CMGS=", Match::Prefix, nullptr, &SimPhone::CmdCmgs},
      {"AT+SENDWAVSTART=", Match::Prefix, nullptr, &SimPhone::CmdWavStart},
      {"AT+SENDWAVDATA=", Match::Prefix, nullptr, &SimPhone::CmdWavData},
  };
  count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

SimPhone::SimPhone(PhoneConfig config)
    : config_(std::move(config)),
      rng_(Mix(config_.Seed)),
      radioOn_(!config_.Fault.RadioOff && !config_.Fault.RadioNeverOn),
      promptArmed_(config_.PromptArmed),
      dtmfEnabled_(config_.DtmfEnabled),
      smsMode_(config_.SmsMode ? 1 : 0) {}

uint64_t SimPhone::Next64() {
  rng_ = Mix(rng_);
  return rng_;
}

// ---------------------------------------------------------------------------------------------
// Input

void SimPhone::Feed(const uint8_t* data, size_t n, uint64_t nowMs) {
  // Advance runs first so every event due by nowMs has happened before these bytes are read.
  Advance(nowMs);
  if (n == 0) return;
  // The log keeps input even while the phone is gone or restarting, when it is otherwise ignored.
  if (config_.KeepLog)
    log_.push_back({now_, true, std::string(reinterpret_cast<const char*>(data), n)});
  if (gone_ || restartDoneMs_ != kNever) return;  // nobody listens
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    switch (mode_) {
      case InputMode::Command:
        // CR ends a command line; line_ is swapped out before the handler runs, so the next line
        // starts empty.
        if (c == '\r') {
          std::string line;
          line.swap(line_);
          const bool overflow = lineOverflow_;
          lineOverflow_ = false;
          // An overlong line is not run; it only draws ERROR after the usual latency.
          if (overflow) {
            replyDue_ = now_ + Latency();
            Reply("ERROR");
          } else {
            ExecuteLine(line, now_);
          }
        } else if (c >= 0x20) {
          if (line_.size() < kMaxCommandLine) {
            line_ += static_cast<char>(c);
          } else {
            lineOverflow_ = true;
          }
        }
        // Other control bytes (LF, a stray Ctrl-Z) are not part of a command line.
        break;
      case InputMode::SmsBody:
        // Ctrl-Z submits the message; bytes past kMaxSmsBody are dropped, so the message is cut
        // but still sent.
        if (c == 0x1A) {
          FinishSms(now_);
        } else if (c == 0x1B) {  // ESC abandons the message
          mode_ = InputMode::Command;
          smsBody_.clear();
          replyDue_ = now_ + Latency();
          Reply("OK");
        } else if (smsBody_.size() < kMaxSmsBody) {
          smsBody_ += static_cast<char>(c);
        }
        break;
      // Every byte, control bytes included, is block data until kUploadBlockSize bytes have come.
      case InputMode::UploadBlock:
        block_.push_back(c);
        if (block_.size() == kUploadBlockSize) FinishUploadBlock(now_);
        break;
    }
  }
}

// Spaces around the line are trimmed; the latency is drawn and a junk line may be queued before
// the table is searched, so junk can precede the answer.
void SimPhone::ExecuteLine(const std::string& line, uint64_t now) {
  std::string_view text(line);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (!StartsWithNoCase(text, "AT")) return;  // not a command: a modem ignores it
  replyDue_ = now + Latency();
  MaybeGarbage(replyDue_);
  size_t count = 0;
  const CommandRow* rows = Commands(count);
  for (size_t i = 0; i < count; ++i) {
    const CommandRow& row = rows[i];
    const std::string_view name(row.Text);
    if (!StartsWithNoCase(text, name)) continue;
    // An Exact row must cover the whole line; e.g. "ATI" skips the "AT" row, while "ATH0" reaches
    // the "ATH" prefix row with arg "0".
    if (row.How == Match::Exact && text.size() != name.size()) continue;
    const std::string_view arg = text.substr(name.size());
    if (row.Handler) {
      (this->*row.Handler)(arg, now);
    } else {
      Reply(row.Answer);
      Reply("OK");
    }
    return;
  }
  // No row matched: any other AT command gets ERROR.
  Reply("ERROR");
}

// ---------------------------------------------------------------------------------------------
// Output

uint32_t SimPhone::Latency() {
  // Uniform over the inclusive range; e.g. a minimum of 20 and maximum of 50 give 20 plus 0 to 30,
  // and a maximum below the minimum gives the minimum.
  const uint32_t lo = config_.LatencyMinMs;
  const uint32_t hi = std::max(config_.LatencyMaxMs, lo);
  return lo + static_cast<uint32_t>(Next64() % (uint64_t{hi} - lo + 1));
}

void SimPhone::Enqueue(std::string bytes, uint64_t due) {
  // Nothing is queued once the phone is gone or while it is set silent, and empty strings are
  // dropped.
  if (gone_ || config_.Fault.Silent || bytes.empty()) return;
  due = std::max(due, lastDueMs_);  // a serial line keeps its order
  lastDueMs_ = due;
  // Output is logged with its due time, not the time it was produced.
  if (config_.KeepLog) log_.push_back({due, false, bytes});
  out_.push_back({due, std::move(bytes)});
}

void SimPhone::Reply(std::string_view line) {
  Enqueue("\r\n" + std::string(line) + "\r\n", replyDue_);
}

void SimPhone::ReplyRaw(std::string_view bytes) {
  Enqueue(std::string(bytes), replyDue_);
}

void SimPhone::Report(std::string_view line, uint64_t at) {
  Enqueue("\r\n" + std::string(line) + "\r\n", at);
}

std::string SimPhone::GarbageLine() {
  // No upper case, no ':' '=' '"' '>' and never 15 characters: junk must not look like an
  // answer, a report, a prompt or an IMEI.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 !#$%&()*,-./;<?@[]^_{|}~";
  size_t length = 1 + Next64() % 40;
  if (length == 15) length = 16;
  std::string line;
  for (size_t i = 0; i < length; ++i) line += kChars[Next64() % (sizeof(kChars) - 1)];
  return line;
}

// With the junk fault on, about one command in three gets a junk line queued at its reply time,
// ahead of the answer.
void SimPhone::MaybeGarbage(uint64_t at) {
  if (config_.Fault.GarbageEveryMs && Next64() % 3 == 0) Report(GarbageLine(), at);
}

// An entry larger than the room left is split: outOffset_ remembers how much of the front entry
// was taken, so the next call resumes inside it.
size_t SimPhone::Take(uint8_t* out, size_t max, uint64_t nowMs) {
  Advance(nowMs);
  size_t n = 0;
  while (n < max && !out_.empty() && out_.front().DueMs <= now_) {
    const std::string& bytes = out_.front().Bytes;
    const size_t part = std::min(max - n, bytes.size() - outOffset_);
    std::copy_n(bytes.data() + outOffset_, part, out + n);
    n += part;
    outOffset_ += part;
    if (outOffset_ == bytes.size()) {
      out_.pop_front();
      outOffset_ = 0;
    }
  }
  return n;
}

// Drains in 4096-byte pieces until nothing due is left.
std::string SimPhone::TakeAll(uint64_t nowMs) {
  std::string all;
  uint8_t buffer[4096];
  for (;;) {
    const size_t n = Take(buffer, sizeof(buffer), nowMs);
    if (n == 0) break;
    all.append(reinterpret_cast<const char*>(buffer), n);
  }
  return all;
}

// Queued output wins even if an event is sooner; otherwise the earliest event, which may or may
// not queue output when Advance runs it; kNever once gone.
uint64_t SimPhone::NextOutputMs() const {
  if (gone_) return kNever;
  if (!out_.empty()) return out_.front().DueMs;
  return std::min({config_.Fault.VanishAtMs, restartDoneMs_, nextGarbageMs_, blockDeadlineMs_,
                   NextCallEvent()});
}

// Drops due entries whole, including the untaken rest of a partly read one.
void SimPhone::DiscardDue(uint64_t nowMs) {
  Advance(nowMs);
  while (!out_.empty() && out_.front().DueMs <= now_) {
    out_.pop_front();
    outOffset_ = 0;
  }
}

// Only what the program sent, and only if KeepLog is set.
std::string SimPhone::Received() const {
  std::string all;
  for (const LogEntry& e : log_)
    if (e.FromProgram) all += e.Bytes;
  return all;
}

uint32_t SimPhone::MissedCalls() const {
  return static_cast<uint32_t>(std::count_if(
      calls_.begin(), calls_.end(), [](const CallTruth& c) { return c.End == CallEnd::Missed; }));
}

// ---------------------------------------------------------------------------------------------
// Time

void SimPhone::Advance(uint64_t nowMs) {
  nowMs = std::max(nowMs, now_);  // time never runs backwards
  // The junk period may be changed between calls.
  if (config_.Fault.GarbageEveryMs == 0) {
    nextGarbageMs_ = kNever;
  } else if (nextGarbageMs_ == kNever) {
    nextGarbageMs_ = now_ + config_.Fault.GarbageEveryMs;
  }
  // Events run one at a time; each may schedule another (a call step, the next junk), so the
  // earliest is recomputed every pass. Equal times go to the first matching branch: vanishing,
  // then restart, then upload timeout, then call step, then junk.
  while (!gone_) {
    const uint64_t vanish = config_.Fault.VanishAtMs;
    const uint64_t callEvent = NextCallEvent();
    const uint64_t next =
        std::min({vanish, restartDoneMs_, nextGarbageMs_, blockDeadlineMs_, callEvent});
    if (next > nowMs) break;
    now_ = std::max(now_, next);
    // Vanishing ends a call without +NTALK: 0 and throws away all queued output, even what was
    // due; gone_ then stops this loop and all later input and output.
    if (next == vanish) {
      if (call_) EndCall(CallEnd::Vanished, next, false);
      gone_ = true;
      out_.clear();
      outOffset_ = 0;
    } else if (next == restartDoneMs_) {
      restartDoneMs_ = kNever;
      radioOn_ = !config_.Fault.RadioNeverOn;
      Report("+BEGIN", next);
    } else if (next == blockDeadlineMs_) {
      // The rest of the block never came: drop what arrived and wait for commands again.
      blockDeadlineMs_ = kNever;
      mode_ = InputMode::Command;
      block_.clear();
      // The failed block counts as refused in the latest upload's record.
      if (!uploads_.empty()) ++uploads_.back().Refused;
      Report("+SENDWAVDATA:ERROR", next);
    } else if (next == callEvent) {
      RunCallEvent(next);
    } else {
      // The remaining case is the junk timer; it is rescheduled even during a restart, when no
      // junk is sent.
      nextGarbageMs_ = next + config_.Fault.GarbageEveryMs;
      if (restartDoneMs_ == kNever) Report(GarbageLine(), next);
    }
  }
  // Events at exactly nowMs have run by now.
  now_ = nowMs;
}

void SimPhone::Vanish(uint64_t nowMs) {
  Advance(nowMs);
  // Vanishing is pulled to now_, never later than a time already set; the second Advance runs it
  // at once.
  config_.Fault.VanishAtMs = std::min(config_.Fault.VanishAtMs, now_);
  Advance(now_);
}

// ---------------------------------------------------------------------------------------------
// Calls

uint64_t SimPhone::NextCallEvent() const {
  // Time of the active call's next step, counted from PhaseMs; kForever durations never end. e.g.
  // an answered outgoing call begun at 10000 with SetupMs 2000 starts alerting at 12000.
  if (!call_) return kNever;
  const ActiveCall& c = *call_;
  const CallPlan& p = c.Plan;
  auto after = [](uint64_t base, uint32_t seconds) {
    return seconds == kForever ? kNever : base + uint64_t{seconds} * 1000;
  };
  switch (c.State) {
    case Phase::Setup:
      switch (p.Result) {
        case Outcome::Answer:
        case Outcome::NoAnswer:
          return c.PhaseMs + p.SetupMs;
        case Outcome::NoCarrier:
          // A NoCarrier call rings RingSeconds after setup before failing; Unreachable and Refused
          // setups have no step of their own.
          return after(c.PhaseMs + p.SetupMs, p.RingSeconds);
        case Outcome::Unreachable:
        case Outcome::Refused:
          return kNever;
      }
      return kNever;
    case Phase::Alerting:
      // Only an answered plan leaves alerting; other plans ring until the call is ended from
      // outside.
      return p.Result == Outcome::Answer ? after(c.PhaseMs, p.RingSeconds) : kNever;
    case Phase::Connected: {
      // The earliest of the far hang-up, the next key (timed from connection) and the next audio
      // block.
      uint64_t next = after(c.PhaseMs, p.TalkSeconds);
      if (c.NextKey < p.Keys.size())
        next = std::min(next, c.PhaseMs + uint64_t{p.Keys[c.NextKey].Second} * 1000);
      return std::min(next, NextAudioDue());
    }
    case Phase::InRinging:
      // A ringing incoming call repeats +EAIC at NextEaicMs until RingSeconds pass and it is
      // missed.
      return std::min(c.NextEaicMs, after(c.PhaseMs, p.RingSeconds));
    case Phase::InAnswering:
      return c.PhaseMs + config_.AnswerMs;
  }
  return kNever;
}

// Runs the step NextCallEvent chose; the connected phase checks audio first, then a key, and
// otherwise it is the far hang-up.
void SimPhone::RunCallEvent(uint64_t at) {
  ActiveCall& c = *call_;
  CallTruth& truth = calls_[c.Index];
  const CallPlan& p = c.Plan;
  switch (c.State) {
    case Phase::Setup:
      if (p.Result == Outcome::NoCarrier) {
        Report("NO CARRIER", at);
        EndCall(CallEnd::NoCarrier, at, false);
      } else {
        c.State = Phase::Alerting;
        c.PhaseMs = at;
        truth.RingMs = at;
        Report("+NTALK: 1", at);
      }
      return;
    case Phase::Alerting:
      // Only answered plans get an alerting step.
      Connect(at);
      return;
    case Phase::Connected:
      if (NextAudioDue() <= at) {
        StreamAudio(at, false);
      } else if (c.NextKey < p.Keys.size() &&
                 c.PhaseMs + uint64_t{p.Keys[c.NextKey].Second} * 1000 <= at) {
        // A key is used up even when DTMF reports are off, so it is never reported later.
        const char key = p.Keys[c.NextKey++].Key;
        if (dtmfEnabled_) {
          truth.Keys += key;
          Report(std::string("+DTMF: ") + key, at);
        }
      } else {
        EndCall(CallEnd::FarHangUp, at, true);
      }
      return;
    case Phase::InRinging:
      if (c.NextEaicMs <= at) {
        // Type 145 for a number starting with '+', else 129; RingMs keeps the first ring's time.
        const char* type = !truth.Number.empty() && truth.Number[0] == '+' ? "145" : "129";
        Report("+EAIC: 1,\"" + truth.Number + "\"," + type + ",,", at);
        if (truth.RingMs == kNever) truth.RingMs = at;
        // At least 1 ms apart, so a zero RingRepeatMs cannot repeat forever at one instant.
        c.NextEaicMs = at + std::max<uint32_t>(config_.RingRepeatMs, 1);
      } else {
        EndCall(CallEnd::Missed, at, true);
      }
      return;
    case Phase::InAnswering:
      Connect(at);
      return;
  }
}

// An armed prompt starts playing on connection and stays armed for later calls.
void SimPhone::Connect(uint64_t at) {
  ActiveCall& c = *call_;
  CallTruth& truth = calls_[c.Index];
  c.State = Phase::Connected;
  c.PhaseMs = at;
  truth.ConnectMs = at;
  Report("+NTALK: 2", at);
  if (promptArmed_) {  // the stored prompt plays to the other party on connection
    c.Prompt = true;
    truth.PromptPlayed = true;
    truth.PromptStartMs = at;
  }
}

// A recording's remaining audio is flushed before the truth record closes; the caller decides
// whether +NTALK: 0 is reported.
void SimPhone::EndCall(CallEnd how, uint64_t at, bool reportNtalk0) {
  if (!call_) return;
  if (call_->Recording) StreamAudio(at, true);
  CallTruth& truth = calls_[call_->Index];
  truth.End = how;
  truth.EndMs = at;
  call_.reset();
  if (reportNtalk0) Report("+NTALK: 0", at);
}

// The active call refers to its truth record by index; keys are sorted by second, equal seconds
// keeping their order, because NextKey walks them in order. A plan without an audio seed gets one
// from the phone's seed and the call's index.
void SimPhone::BeginCall(Direction dir, const std::string& number, const CallPlan& plan,
                         Phase state, uint64_t at) {
  CallTruth truth;
  truth.Dir = dir;
  truth.Number = number;
  truth.Planned = plan.Result;
  truth.StartMs = at;
  calls_.push_back(std::move(truth));
  ActiveCall c;
  c.Index = calls_.size() - 1;
  c.Plan = plan;
  std::stable_sort(c.Plan.Keys.begin(), c.Plan.Keys.end(),
                   [](const KeyPress& a, const KeyPress& b) { return a.Second < b.Second; });
  c.State = state;
  c.PhaseMs = at;
  c.AudioSeed = plan.AudioSeed ? plan.AudioSeed : Mix(config_.Seed * 1000003u + c.Index);
  call_ = std::move(c);
}

bool SimPhone::Ring(const std::string& caller, uint64_t nowMs, const CallPlan& plan) {
  Advance(nowMs);
  // Refused while gone, restarting, busy or with the radio off; the first +EAIC is due at once and
  // the Advance below queues it.
  if (gone_ || restartDoneMs_ != kNever || call_ || !radioOn_) return false;
  BeginCall(Direction::In, caller, plan, Phase::InRinging, now_);
  call_->NextEaicMs = now_;
  Advance(now_);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Audio

uint64_t SimPhone::NextAudioDue() const {
  // Blocks hold AudioBlockMs worth of bytes, clamped to [1, kMaxAudioBlock]; the next is due when
  // its last byte is recorded, rounded up to a whole millisecond. e.g. 16000 bytes/s and 20 ms
  // give 320-byte blocks due at start + 20, then start + 40.
  if (!call_ || !call_->Recording || config_.AudioBytesPerSecond == 0) return kNever;
  const uint64_t rate = config_.AudioBytesPerSecond;
  const uint64_t block =
      std::clamp<uint64_t>(rate * config_.AudioBlockMs / 1000, 1, kMaxAudioBlock);
  const uint64_t start = calls_[call_->Index].RecordStartMs;
  return start + ((call_->AudioSent + block) * 1000 + rate - 1) / rate;
}

// Byte index of 16-bit little-endian samples at 8000 per second: a sine of amplitude 8000 at 300
// to 999 Hz picked by the seed, or noise from the top 16 bits of a hash of seed and sample; equal
// seeds give equal audio.
uint8_t SimPhone::AudioByte(uint64_t seed, uint64_t index) const {
  const uint64_t sample = index / 2;
  int16_t value;
  if (config_.Audio == AudioKind::Tone) {
    const double hz = 300.0 + static_cast<double>(seed % 700);
    value = static_cast<int16_t>(std::lround(
        8000.0 * std::sin(6.283185307179586 * hz * static_cast<double>(sample) / 8000.0)));
  } else {
    value = static_cast<int16_t>(Mix(seed ^ (sample * 0x2545F4914F6CDD1Dull)) >> 48);
  }
  const uint16_t bits = static_cast<uint16_t>(value);
  return static_cast<uint8_t>(index % 2 ? bits >> 8 : bits & 0xFF);  // little-endian PCM
}

// Sends every full block owed by upTo, and with flush the last partial one; each is stamped with
// its last byte's time, never later than upTo. e.g. 8000 bytes/s and 50 ms after the start owe 400
// bytes.
void SimPhone::StreamAudio(uint64_t upTo, bool flush) {
  ActiveCall& c = *call_;
  const uint64_t rate = config_.AudioBytesPerSecond;
  if (rate == 0) return;
  const uint64_t block =
      std::clamp<uint64_t>(rate * config_.AudioBlockMs / 1000, 1, kMaxAudioBlock);
  const uint64_t start = calls_[c.Index].RecordStartMs;
  const uint64_t owed = rate * (upTo - start) / 1000;
  while (owed >= c.AudioSent + block || (flush && owed > c.AudioSent)) {
    const uint64_t n = std::min(block, owed - c.AudioSent);
    const uint64_t at = std::min(upTo, start + ((c.AudioSent + n) * 1000 + rate - 1) / rate);
    std::vector<uint8_t> pcm(n);
    for (uint64_t i = 0; i < n; ++i) pcm[i] = AudioByte(c.AudioSeed, c.AudioSent + i);
    c.AudioSent += n;
    SendAudioBlock(pcm, at);
  }
}

void SimPhone::SendAudioBlock(const std::vector<uint8_t>& pcm, uint64_t at) {
  CallTruth& truth = calls_[call_->Index];
  truth.Audio.insert(truth.Audio.end(), pcm.begin(), pcm.end());
  ++truth.AudioBlocks;
  // Every NtalkEveryBlocks-th block carries "+NTALK: 1", after its first Base64 line or after the
  // block as configured; 0 turns it off.
  const bool ntalk = config_.NtalkEveryBlocks && truth.AudioBlocks % config_.NtalkEveryBlocks == 0;
  const std::string b64 = Base64Encode(pcm.data(), pcm.size());
  // Base64 lines of AudioLineChars characters, at least 1, after a header giving the byte count.
  const size_t width = std::max<uint32_t>(config_.AudioLineChars, 1);
  std::string text = "+NRECD: " + std::to_string(pcm.size()) + "\r\n";
  for (size_t i = 0; i < b64.size(); i += width) {
    text.append(b64, i, width);
    text += "\r\n";
    if (ntalk && config_.NtalkInsideBlock && i == 0) text += "+NTALK: 1\r\n";
  }
  text += "\r\n";  // the empty line closes the block
  if (ntalk && !config_.NtalkInsideBlock) text += "+NTALK: 1\r\n";
  Enqueue(std::move(text), at);
}

// ---------------------------------------------------------------------------------------------
// Command handlers

void SimPhone::CmdOk(std::string_view, uint64_t) {
  Reply("OK");
}

void SimPhone::CmdIdent(std::string_view, uint64_t) {
  Reply(config_.Ident);
  Reply("OK");
}

void SimPhone::CmdCfunQuery(std::string_view, uint64_t) {
  Reply(radioOn_ ? "+CFUN: 1" : "+CFUN: 0");
  Reply("OK");
}

// Takes fun 0, 1 or 4 and an optional reset flag 0 or 1; ParseNumbers fails on an empty argument,
// so v[0] exists. OK is queued before a reset, so it comes out before the phone goes quiet.
void SimPhone::CmdCfunSet(std::string_view arg, uint64_t now) {
  std::vector<uint64_t> v;
  if (!ParseNumbers(arg, v) || v.size() > 2 || (v[0] != 0 && v[0] != 1 && v[0] != 4) ||
      (v.size() == 2 && v[1] > 1)) {
    Reply("ERROR");
    return;
  }
  Reply("OK");
  if (v.size() == 2 && v[1] == 1) {  // reset: gone for a while, then "+BEGIN"
    if (call_) EndCall(CallEnd::Restart, now, false);
    // A half-entered line, message or upload block is abandoned.
    mode_ = InputMode::Command;
    line_.clear();
    blockDeadlineMs_ = kNever;
    radioOn_ = false;
    // Counted from the OK's due time; Feed ignores input until Advance reaches it.
    restartDoneMs_ = replyDue_ + config_.RestartMs;
    ++restarts_;
    return;
  }
  // Only fun 1 turns the radio on; 0 or 4 end a call as NO CARRIER with +NTALK: 0.
  radioOn_ = v[0] == 1 && !config_.Fault.RadioNeverOn;
  if (!radioOn_ && call_) EndCall(CallEnd::NoCarrier, now, true);
}

void SimPhone::CmdCpinQuery(std::string_view, uint64_t) {
  if (config_.Fault.NoSim) {
    Reply("+CME ERROR: 10");  // SIM not inserted
    return;
  }
  Reply("+CPIN: READY");
  Reply("OK");
}

// Dialling needs radio, SIM and network together.
bool SimPhone::Registered() const {
  return radioOn_ && !config_.Fault.NoSim && !config_.Fault.NoNetwork;
}

void SimPhone::CmdCregQuery(std::string_view, uint64_t) {
  // Without a SIM the phone does not look for a network at all.
  int stat = 1;
  // 0 without SIM or radio, the configured LostRegistration value without network, else 1.
  if (config_.Fault.NoSim || !radioOn_)
    stat = 0;
  else if (config_.Fault.NoNetwork)
    stat = config_.Fault.LostRegistration;
  Reply("+CREG: 0," + std::to_string(stat));
  Reply("OK");
}

void SimPhone::CmdCregSet(std::string_view arg, uint64_t) {
  Reply(arg == "0" || arg == "1" || arg == "2" ? "OK" : "ERROR");
}

void SimPhone::CmdImei(std::string_view, uint64_t) {
  Reply(config_.Imei);
  Reply("OK");
}

void SimPhone::CmdImsi(std::string_view, uint64_t) {
  Reply(config_.Imsi);
  Reply("OK");
}

void SimPhone::CmdCsq(std::string_view, uint64_t) {
  // Signal reads 99 while the radio is off; the second field is always 99.
  Reply("+CSQ: " + std::to_string(radioOn_ ? config_.Signal : 99) + ",99");
  Reply("OK");
}

void SimPhone::CmdNrecQuery(std::string_view, uint64_t) {
  Reply(call_ && call_->Recording ? "+NREC: 1" : "+NREC: 0");
  Reply("OK");
}

// Recording starts only in a connected call, counting bytes afresh from this command's time;
// stopping flushes the partial block first. Both answer OK even when nothing changes.
void SimPhone::CmdNrecSet(std::string_view arg, uint64_t now) {
  if (arg == "1") {
    if (call_ && call_->State == Phase::Connected && !call_->Recording) {
      call_->Recording = true;
      call_->AudioSent = 0;
      calls_[call_->Index].RecordStartMs = now;
    }
  } else if (arg == "0") {
    if (call_ && call_->Recording) {
      StreamAudio(now, true);
      call_->Recording = false;
    }
  } else {
    Reply("ERROR");
    return;
  }
  Reply("OK");
}

// 2 arms the prompt for later connections, 1 starts it in the current connected call, 0 stops it.
void SimPhone::CmdPlayWav(std::string_view arg, uint64_t now) {
  if (arg == "2") {
    promptArmed_ = true;
  } else if (arg == "0") {
    if (call_ && call_->Prompt) {
      call_->Prompt = false;
      calls_[call_->Index].PromptStopMs = now;
    }
  } else if (arg == "1") {  // play now
    if (call_ && call_->State == Phase::Connected && !call_->Prompt) {
      call_->Prompt = true;
      CallTruth& truth = calls_[call_->Index];
      truth.PromptPlayed = true;
      // A replay keeps the first start time.
      if (truth.PromptStartMs == kNever) truth.PromptStartMs = now;
    }
  } else {
    Reply("ERROR");
    return;
  }
  Reply("OK");
}

void SimPhone::CmdEnDtmf(std::string_view arg, uint64_t) {
  if (arg != "0" && arg != "1") {
    Reply("ERROR");
    return;
  }
  dtmfEnabled_ = arg == "1";
  Reply("OK");
}

void SimPhone::CmdCmee(std::string_view arg, uint64_t) {
  if (arg != "0" && arg != "1" && arg != "2") {
    Reply("ERROR");
    return;
  }
  Reply("OK");
}

void SimPhone::CmdDial(std::string_view arg, uint64_t now) {
  if (arg.empty() || arg.back() != ';') {  // only voice calls
    Reply("ERROR");
    return;
  }
  // The rest, unnormalised, is both the key into Plans and the recorded number.
  const std::string dialled(arg.substr(0, arg.size() - 1));
  // Characters that are no part of an address are ignored, as modems do.
  const bool any = dialled.find_first_of("0123456789*#+") != std::string::npos;
  if (!any) {
    Reply("ERROR");
    return;
  }
  if (!radioOn_) {
    Reply("NO CARRIER");
    return;
  }
  auto it = config_.Plans.find(dialled);
  const CallPlan& plan = it != config_.Plans.end() ? it->second : config_.DefaultPlan;
  // A call still up (also one placed by a program that has since gone), no network or no SIM:
  // a bare "ERROR". A barred number: the network's refusal, with its reason when the plan
  // gives one.
  if (call_ || !Registered()) {
    // Refused dials are counted whether answered ERROR or +CME ERROR.
    ++refusedDials_;
    Reply("ERROR");
    return;
  }
  if (plan.Result == Outcome::Refused) {
    ++refusedDials_;
    Reply(plan.RefuseCode < 0 ? std::string("ERROR")
                              : "+CME ERROR: " + std::to_string(plan.RefuseCode));
    return;
  }
  // After BlockedAfterCalls placed calls, every further dial gets no OK and fails as NO CARRIER
  // after setup; e.g. with 3, the fourth dial is blocked.
  const uint32_t blockedAfter = config_.Fault.BlockedAfterCalls;
  if (blockedAfter > 0 && placedDials_++ >= blockedAfter) {
    CallPlan blocked = plan;
    blocked.Result = Outcome::NoCarrier;
    blocked.RingSeconds = 0;
    BeginCall(Direction::Out, dialled, blocked, Phase::Setup, now);
    return;
  }
  BeginCall(Direction::Out, dialled, plan, Phase::Setup, now);
  Reply("OK");
}

void SimPhone::CmdAnswer(std::string_view, uint64_t) {
  if (!call_ || call_->State != Phase::InRinging) {
    Reply("NO CARRIER");
    return;
  }
  call_->State = Phase::InAnswering;
  // The connection follows AnswerMs after the OK's due time.
  call_->PhaseMs = replyDue_;  // the connection follows the answer
  Reply("OK");
}

void SimPhone::CmdHangUp(std::string_view arg, uint64_t now) {
  if (!arg.empty() && arg != "0") {
    Reply("ERROR");
    return;
  }
  if (call_) {
    EndCall(CallEnd::LocalHangUp, now, false);
    // +NTALK: 0 precedes OK, and only when a call was up.
    Reply("+NTALK: 0");
  }
  Reply("OK");
}

void SimPhone::CmdCpas(std::string_view, uint64_t) {
  int status = 0;
  // 3 while an incoming call rings, 4 in any other call state, 0 without a call.
  if (call_) status = call_->State == Phase::InRinging ? 3 : 4;
  Reply("+CPAS: " + std::to_string(status));
  Reply("OK");
}

void SimPhone::CmdCmgfQuery(std::string_view, uint64_t) {
  Reply("+CMGF: " + std::to_string(smsMode_));
  Reply("OK");
}

void SimPhone::CmdCmgfSet(std::string_view arg, uint64_t) {
  if (arg != "0" && arg != "1") {
    Reply("ERROR");
    return;
  }
  smsMode_ = arg == "1";
  Reply("OK");
}

void SimPhone::CmdCmgs(std::string_view arg, uint64_t now) {
  SmsTruth sms;
  sms.Ms = now;
  // Text mode needs a quoted, non-empty number; PDU mode a TPDU length from 1 to 255. Both switch
  // input to the body after the raw "> " prompt.
  if (smsMode_ == 1) {
    // AT+CMGS="<da>"[,<toda>]
    if (arg.size() < 2 || arg[0] != '"') {
      Reply("+CMS ERROR: 304");
      return;
    }
    const size_t close = arg.find('"', 1);
    if (close == std::string_view::npos || close == 1) {
      Reply("+CMS ERROR: 304");
      return;
    }
    sms.Mode = SmsMode::Text;
    sms.Number = std::string(arg.substr(1, close - 1));
    sms.AddressType = sms.Number[0] == '+' ? 145 : 129;
  } else {
    std::vector<uint64_t> v;
    if (!ParseNumbers(arg, v) || v.size() != 1 || v[0] == 0 || v[0] > 255) {
      Reply("+CMS ERROR: 304");
      return;
    }
    sms.Mode = SmsMode::Pdu;
    sms.DeclaredLength = static_cast<int>(v[0]);
  }
  pendingSms_ = std::move(sms);
  smsBody_.clear();
  mode_ = InputMode::SmsBody;
  ReplyRaw("\r\n> ");
}

// Submission takes kSubmitMs plus the usual latency; a GBK body that fails to decode is still
// accepted, with empty text. Every submission is recorded, accepted or not.
void SimPhone::FinishSms(uint64_t now) {
  mode_ = InputMode::Command;
  SmsTruth sms = std::move(pendingSms_);
  sms.Raw = std::move(smsBody_);
  smsBody_.clear();
  replyDue_ = now + kSubmitMs + Latency();
  if (sms.Mode == SmsMode::Text) {
    if (GbkToUtf8(sms.Raw, sms.Utf8)) sms.Utf16 = Utf8ToUtf16(sms.Utf8);
  } else {
    SubmitPdu pdu;
    std::string error;
    if (!DecodeSubmitPdu(sms.Raw, pdu, error)) {
      sms.Error = error;
    } else if (static_cast<int>(pdu.TpduLength) != sms.DeclaredLength) {
      sms.Error = "length " + std::to_string(sms.DeclaredLength) + " given, " +
                  std::to_string(pdu.TpduLength) + " sent";
    }
    if (sms.Error.empty()) {
      sms.Number = pdu.Number;
      sms.AddressType = pdu.AddressType;
      sms.Dcs = pdu.Dcs;
      sms.Utf16 = pdu.Text;
      sms.Utf8 = Utf16ToUtf8(pdu.Text);
    }
  }
  // The network-refusal fault applies only to messages otherwise well formed.
  if (sms.Error.empty() && config_.Fault.SmsError) sms.Error = "refused by the network";
  if (!sms.Error.empty()) {
    // 304: the PDU itself is bad; 500: the network did not take it.
    Reply(config_.Fault.SmsError && sms.Error == "refused by the network" ? "+CMS ERROR: 500"
                                                                          : "+CMS ERROR: 304");
  } else {
    // The reference advances by one modulo 256, and only for accepted messages.
    smsReference_ = (smsReference_ + 1) % 256;
    sms.Accepted = true;
    sms.Reference = smsReference_;
    Reply("+CMGS: " + std::to_string(smsReference_));
    Reply("OK");
  }
  messages_.push_back(std::move(sms));
}

void SimPhone::CmdWavStart(std::string_view arg, uint64_t now) {
  std::vector<uint64_t> v;
  // Needs a non-zero length and the one block size the phone takes; blocks then count from 1.
  if (!ParseNumbers(arg, v) || v.size() != 2 || v[0] == 0 || v[1] != kUploadBlockSize) {
    Reply("ERROR");
    return;
  }
  UploadTruth upload;
  upload.StartMs = now;
  upload.AnnouncedLength = static_cast<uint32_t>(v[0]);
  upload.BlockSize = static_cast<uint32_t>(v[1]);
  uploads_.push_back(std::move(upload));
  nextBlock_ = 1;
  Reply("OK");
}

void SimPhone::CmdWavData(std::string_view arg, uint64_t now) {
  std::vector<uint64_t> v;
  UploadTruth* upload = uploads_.empty() ? nullptr : &uploads_.back();
  const bool valid = ParseNumbers(arg, v) && v.size() == 3;
  // Blocks the announced length needs, rounded up.
  const uint64_t blocks =
      upload ? (uint64_t{upload->AnnouncedLength} + kUploadBlockSize - 1) / kUploadBlockSize : 0;
  // A block is refused unless it is the next in order, within the count, of the fixed size, with a
  // checksum below 256.
  if (!upload || !valid || v[0] != nextBlock_ || v[0] > blocks || v[1] != kUploadBlockSize ||
      v[2] > 255) {
    if (upload) ++upload->Refused;
    Reply("ERROR");
    return;
  }
  blockNumber_ = static_cast<uint32_t>(v[0]);
  blockChecksum_ = static_cast<uint32_t>(v[2]);
  block_.clear();
  mode_ = InputMode::UploadBlock;
  // If the block's bytes have not all come by then, Advance drops it.
  blockDeadlineMs_ = now + kUploadBlockTimeoutMs;
  // A bare '>' with no line break prompts for the raw bytes.
  ReplyRaw(">");
}

void SimPhone::FinishUploadBlock(uint64_t now) {
  mode_ = InputMode::Command;
  blockDeadlineMs_ = kNever;
  replyDue_ = now + Latency();
  UploadTruth& upload = uploads_.back();
  unsigned sum = 0;
  for (uint8_t b : block_) sum += b;
  // The checksum makes the byte sum zero modulo 256; e.g. bytes summing to 500 leave 244, so 12 is
  // expected. A bad block leaves nextBlock_ unchanged, so it may be sent again.
  const unsigned expected = (256 - sum % 256) % 256;
  if (expected != blockChecksum_) {
    ++upload.BadChecksums;
    Reply("+SENDWAVDATA:ERROR");
  } else {
    upload.Bytes.insert(upload.Bytes.end(), block_.begin(), block_.end());
    ++upload.Blocks;
    ++nextBlock_;
    Reply("+SENDWAVDATA:OK");
  }
  block_.clear();
}

}  // namespace phonesim
