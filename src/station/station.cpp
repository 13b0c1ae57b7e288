#include "station/station.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/scheduler.h"
#include "engine/sim_guard.h"
#include "fleet/campaign_list.h"
#include "fleet/fleet_numbers.h"
#include "fleet/fleet_store.h"
#include "platform/folder_lock.h"
#include "platform/gbk.h"
#include "platform/list_source.h"
#include "platform/posix_port_driver.h"
#include "platform/system_clock.h"
#include "protocol/phone_setup.h"
#include "protocol/upload.h"
#include "records/callforge_settings.h"
#include "records/do_not_call.h"
#include "records/job_list.h"
#include "records/journal.h"
#include "records/number_import.h"
#include "records/settings_file.h"
#include "records/sim_figures.h"
#include "station/fleet_status.h"
#include "station/prompt_check.h"
#include "station/sim_status.h"
#include "station/station_options.h"
#include "station/station_output.h"
#include "station/station_ui.h"

namespace callforge {

namespace {

namespace fs = std::filesystem;

// ---- signals: SIGINT, SIGTERM and SIGHUP ask the job to stop; a second SIGINT or SIGTERM ends
// the program at once (the journal is written transaction by transaction and a recording cut
// short is repaired at the next start, so nothing settled is lost). A hang-up never ends it at
// once: a terminal that closes after a Ctrl-C must not leave calls up. SIGWINCH has the status
// line drawn again.

volatile sig_atomic_t gSignals = 0;  // SIGINT and SIGTERM
volatile sig_atomic_t gStops = 0;    // every stop signal
volatile sig_atomic_t gResized = 0;
int gWakeWrite = -1;

void Wake() {
  if (gWakeWrite >= 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(gWakeWrite, &byte, 1);
  }
}

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  if (sig != SIGHUP) {
    gSignals = gSignals + 1;
    if (gSignals >= 2) ::_exit(ExitStopped);
  }
  gStops = gStops + 1;
  Wake();
  errno = saved;
}

extern "C" void OnResize(int) {
  const int saved = errno;
  gResized = 1;
  Wake();
  errno = saved;
}

// The pipe the signal handler wakes the loop through; false when it cannot be made.
bool InstallSignals(int& wakeRead) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wakeRead = fds[0];
  gWakeWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  struct sigaction resize {};
  resize.sa_handler = OnResize;
  sigemptyset(&resize.sa_mask);
  resize.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &resize, nullptr);
  return true;
}

// The terminal's width in columns; 0 when standard output is no terminal.
size_t TerminalColumns() {
  winsize size{};
  return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// A status line only on a terminal that can take one.
bool WantStatusLine(bool json) {
  const char* term = std::getenv("TERM");
  return !json && ::isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
}

// The ports a connect may use: the ones --ports names (all others do not exist for it), less
// those an earlier scan of this run found without a ready phone.
class ChosenPorts : public PortDriver {
 public:
  explicit ChosenPorts(PortDriver& inner) : inner_(inner) {}
  std::vector<unsigned> Only;
  std::set<unsigned> Skip;

  bool Probe(unsigned port) override {
    if (!Only.empty() && std::find(Only.begin(), Only.end(), port) == Only.end()) return false;
    return Skip.count(port) == 0 && inner_.Probe(port);
  }
  OpenResult Open(unsigned port, PortHandle& handle) override { return inner_.Open(port, handle); }
  void Close(PortHandle handle) override { inner_.Close(handle); }
  long Write(PortHandle handle, const uint8_t* data, size_t n) override {
    return inner_.Write(handle, data, n);
  }
  long Read(PortHandle handle, uint8_t* buffer, size_t max) override {
    return inner_.Read(handle, buffer, max);
  }
  int Descriptor(PortHandle handle) const override { return inner_.Descriptor(handle); }
  std::vector<PortHolder> Holders(unsigned port) override { return inner_.Holders(port); }
  std::string DeviceName(unsigned port) override { return inner_.DeviceName(port); }

 private:
  PortDriver& inner_;
};

std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

std::string BadInput(const std::string& text) {
  std::fprintf(stderr, "callforge-station: %s\n", text.c_str());
  return text;
}

// A settings file that is there but cannot be read: the window uses the defaults without a
// word; the station says so, since nobody sees its settings view.
void WarnUnreadableSettings(StationOutput& out) {
  struct stat st {};
  if (::stat(kSettingsFileName, &st) != 0) {
    if (errno != ENOENT)
      out.Message(std::string(kSettingsFileName) + " cannot be read (" + std::strerror(errno) +
                  "): the default settings apply");
    return;
  }
  std::FILE* f = S_ISREG(st.st_mode) ? std::fopen(kSettingsFileName, "rbe") : nullptr;
  if (!f) {
    out.Message(std::string(kSettingsFileName) + " cannot be read (" +
                (S_ISREG(st.st_mode) ? std::strerror(errno) : "not a file") +
                "): the default settings apply");
    return;
  }
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof(buffer), f) == sizeof(buffer)) {
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed)
    out.Message(std::string(kSettingsFileName) + " cannot be read: the default settings apply");
}

class Station {
 public:
  Station(const StationOptions& options, StationOutput& output, CCallforgeDoc& doc, int wakeRead)
      : options_(options),
        out_(output),
        doc_(doc),
        wakeRead_(wakeRead),
        chosen_(posix_),
        ui_(chosen_, clock_, output) {
    chosen_.Only = options.Ports;
  }

  int Run(const std::string& listPath, const std::string& promptPath, uint32_t promptBytes);
  // In a fleet: the list read for its campaign (none with --campaign), and where the fleet is.
  void UseFleet(fleet::CampaignList list, std::string where) {
    campaignList_ = std::move(list);
    fleetWhere_ = std::move(where);
  }
  // The local list's bytes, read once at the start (a pipe cannot be read again).
  void UseList(std::string text) { listText_ = std::move(text); }
  void UseSettings(const records::CallforgeSettings& settings) { settings_ = settings; }

 private:
  // Runs the engine until done() holds; false when a stop came first: a signal, or standard
  // output closing (told once).
  bool RunUntil(const std::function<bool()>& done, const std::function<void()>& eachTurn = {});
  // Runs the engine until done() holds, whatever comes meanwhile (a second SIGINT or SIGTERM
  // still ends the program in its handler).
  void RunThrough(const std::function<bool()>& done, const std::function<void()>& eachTurn = {}) {
    while (!RunUntil(done, eachTurn)) {
    }
  }
  // True when a stop signal came since the last look; a resize is dealt with here.
  bool SignalCame() {
    char drain[16];
    while (::read(wakeRead_, drain, sizeof(drain)) > 0) {
    }
    if (gResized) {
      gResized = 0;
      out_.Resized(TerminalColumns());
    }
    if (gStops == stopsSeen_) return false;
    stopsSeen_ = gStops;
    return true;
  }
  // "联机" until the first three ready phones (or those of --ports) are open; -1 on a signal.
  int Connect();
  // "上传语音" on every ready phone: the phones that stored the prompt; -1 on a signal.
  int Upload(const std::string& path, uint32_t bytes);
  // "上传号码": loads the list and opens its job in the journal, the unfinished one taken up
  // again unless --new says otherwise. False when the list cannot be loaded (any more).
  bool LoadList(const std::string& listPath);
  // In a fleet, in place of LoadList: makes or joins the list's campaign (or joins --campaign)
  // and opens a job for it in the journal. The exit status when that fails, else 0.
  int JoinFleet(const std::string& listPath);
  // The fleet's results still on their way are delivered before the end, where the server
  // can be reached; what cannot be stays in the journal's outbox for the next start, and is
  // said.
  void FlushFleet();
  int RunJob();
  // "callforge.db cannot record results (why)".
  std::string JournalProblem() const {
    return std::string(kJournalFileName) + " cannot record results (" + journal_.Problem() + ")";
  }
  // A job the journal cannot record is not begun and no phone is touched; what the journal holds
  // of the list's unfinished job is read and shown (in the line and in the summary's counts).
  int RefuseJob(const std::string& listPath);
  // The rows whose call settled since the last look, each told once.
  void ReportSettled();
  // True while some phone can still take a number: ticked, open and not given up.
  bool AnyPhoneLeft() const;
  void UpdateStatusLine();
  int Finish(const char* result, int code);

  const StationOptions& options_;
  StationOutput& out_;
  CCallforgeDoc& doc_;
  int wakeRead_;
  PosixPortDriver posix_;
  ChosenPorts chosen_;
  SystemClock clock_;
  StationUi ui_;
  Journal journal_;  // outlives the engine, which writes to it
  SimGuard sims_;    // the limits per SIM card; keeps its counts in the journal
  int64_t simWaitTold_ = 0;
  RetryWait retryWaitTold_;
  records::CallforgeSettings settings_;  // callforge.toml beside devcfg.txt, read once
  fleet::CampaignList campaignList_;
  std::string listText_;
  std::string fleetWhere_;
  std::unique_ptr<fleet::FleetNumbers> fleet_;  // outlives the engine, which takes numbers from it
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  std::vector<uint8_t> outSeen_ = std::vector<uint8_t>(kMaxOutRecords, NotCalled);
  std::vector<uint8_t> inSeen_ = std::vector<uint8_t>(kMaxInRecords, NotCalled);
  uint32_t callsMade_ = 0;
  uint8_t lastTask_ = 0xFF;
  uint64_t startMs_ = 0;
  sig_atomic_t stopsSeen_ = 0;
  bool closedTold_ = false;    // standard output's closing was taken as a stop
  bool reportStates_ = false;  // the job exists and has been started: its states are told
  // Per phone: the row it was last seen dialling, while it is in that call; -1 when in none.
  int64_t dialling_[kSlotCount] = {-1, -1, -1};
  // Tells each dial once the phone has sent it, so before the call can settle.
  void ReportDials();
};

bool Station::RunUntil(const std::function<bool()>& done, const std::function<void()>& eachTurn) {
  while (!done()) {
    if (!ui_.RunOnce(wakeRead_) && SignalCame()) return false;
    ReportDials();
    ReportSettled();
    if (reportStates_ && doc_.Task != lastTask_) {
      lastTask_ = doc_.Task;
      out_.JobState(doc_.Task);
    }
    if (eachTurn) eachTurn();
    if (out_.Closed() && !closedTold_) {
      // Nobody reads the events any more: the job stops as on a signal.
      closedTold_ = true;
      return false;
    }
  }
  return true;
}

void Station::ReportDials() {
  if (!engine_) return;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    const DeviceSlot& s = engine_->Slots[i];
    // The dial command is out from StepDialSent on; until then the phone is being set up.
    const bool dialled =
        IsOutCallStep(s.Step) && s.Step >= StepDialSent && s.OutRow < doc_.OutCount;
    if (!dialled) {
      if (!IsOutCallStep(s.Step)) dialling_[i] = -1;
      continue;
    }
    if (dialling_[i] == static_cast<int64_t>(s.OutRow)) continue;
    dialling_[i] = s.OutRow;
    const CallRecord& rec = doc_.OutRecord(s.OutRow);
    out_.Dial(doc_.Ports[i].Port, s.OutRow, Text(rec.Number, sizeof(rec.Number)));
  }
}

int Station::Run(const std::string& listPath, const std::string& promptPath, uint32_t promptBytes) {
  startMs_ = clock_.MonotonicMs();
  ui_.Attach(*engine_);
  if (!StartEngine(*engine_, &doc_, &chosen_, &ui_, &clock_)) {
    const int code = ui_.QuitCode() > 0 ? ui_.QuitCode() : ExitFailed;
    out_.Error(code, "the engine could not start");
    return code;
  }
  // The journal is read even where it cannot be written; the station says itself what that
  // means for the run (the window's words are about its buttons).
  journal_.Open(kJournalFileName, nullptr);
  journal_.SetCountryCode(settings_.DoNotCall.CountryCode);
  engine_->Log = &journal_;
  // The program's own settings beside devcfg.txt: the limits per SIM card and the opt-out key.
  engine_->OptOutKey = settings_.DoNotCall.OptOutKey;
  // In a fleet the fleet's database holds the limits (checked in each claim); the file's names
  // still name the SIMs here.
  sims_.SetLimitsHeldElsewhere(!options_.Fleet.empty());
  engine_->Retry = settings_.Retry;
  sims_.Configure(settings_);
  sims_.Seed(clock_.MonotonicMs());
  KeepSimUseIn(journal_, sims_);
  engine_->Sims = &sims_;
  const bool dials = !listPath.empty() || (!options_.Fleet.empty() && options_.Campaign);
  if (!journal_.CanRecord()) {
    if (dials) return RefuseJob(listPath);
    out_.Message(JournalProblem());
  }
  const int ready = Connect();
  if (ready < 0) return Finish("stopped", ExitStopped);
  if (ready == 0) {
    out_.Error(ExitNoPhone, "no phone is ready");
    return Finish("no_phone", ExitNoPhone);
  }
  if (!promptPath.empty()) {
    const int stored = Upload(promptPath, promptBytes);
    if (stored < 0) return Finish("stopped", ExitStopped);
    if (stored == 0) {
      out_.Error(ExitNoPhone, "no phone stored the prompt");
      return Finish("no_phone", ExitNoPhone);
    }
  }
  if (!options_.Fleet.empty() && (!listPath.empty() || options_.Campaign)) {
    if (const int failed = JoinFleet(listPath))
      return Finish(failed == ExitStopped ? "stopped" : "no_fleet", failed);
    return RunJob();
  }
  if (listPath.empty()) return Finish("done", ExitJobDone);
  if (!LoadList(listPath)) return Finish("bad_list", ExitBadInput);
  return RunJob();
}

int Station::Connect() {
  std::set<unsigned> told;
  ConnectResult result;
  for (;;) {
    BeginConnect(*engine_);
    if (!RunUntil([&] { return IsIdleTask(doc_.Task); },
                  [&] { out_.SetStatus("checking the phones..."); }))
      return -1;
    result = FinishConnect(*engine_);
    bool skipped = false;
    for (unsigned j = 0; j < result.Found; ++j) {
      const unsigned port = doc_.Ports[j].Port;
      if (result.Status[j] == PortReady) continue;
      if (told.insert(port).second) out_.Phone(port, result.Status[j], false, 0, "", "");
      chosen_.Skip.insert(port);
      skipped = true;
    }
    // Three ports found and not three phones ready: a later port may hold one. Without
    // --ports the station takes the first three ready phones, so it looks again past those
    // that were not.
    if (options_.Ports.empty() && result.Found == kSlotCount && result.Ready < kSlotCount &&
        skipped)
      continue;
    break;
  }
  int ready = 0;
  for (unsigned j = 0; j < result.Found; ++j) {
    const PortEntry& entry = doc_.Ports[j];
    if (result.Status[j] != PortReady) continue;
    const bool open = engine_->Slots[j].Step == StepReady;
    if (open) ++ready;
    out_.Phone(entry.Port, open ? uint8_t{PortReady} : entry.Status, open, entry.Signal,
               Text(entry.Imei, sizeof(entry.Imei)).c_str(),
               Text(entry.Imsi, sizeof(entry.Imsi)).c_str());
  }
  for (unsigned port : options_.Ports) {
    bool found = false;
    for (unsigned j = 0; j < doc_.PhonesFound && j < kSlotCount; ++j)
      found = found || doc_.Ports[j].Port == port;
    if (!found && !told.count(port)) out_.Message("COM" + std::to_string(port) + ": no such port");
  }
  return ready;
}

int Station::Upload(const std::string& path, uint32_t bytes) {
  bool ticked[kSlotCount] = {};
  unsigned phones = 0;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    ticked[i] = doc_.Ports[i].Selected == 1 && engine_->Slots[i].Step == StepReady;
    phones += ticked[i];
  }
  out_.UploadStarted(fs::path(path).filename().string(), bytes, phones);
  BeginUpload(*engine_, ticked, path.c_str());
  if (!RunUntil([&] { return IsIdleTask(doc_.Task); },
                [&] { out_.UploadProgress(UploadProgressPercent(*engine_)); }))
    return -1;
  int stored = 0;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    if (!ticked[i]) continue;
    const uint8_t status = doc_.Ports[i].Status;
    if (status == PortUploadOk) {
      ++stored;
      if (stored == 1) out_.UploadProgress(100);
    }
    out_.UploadResult(doc_.Ports[i].Port, status);
  }
  return stored;
}

bool Station::LoadList(const std::string& listPath) {
  Journal* log = journal_.IsOpen() ? &journal_ : nullptr;
  const LoadedList list = LoadJobListText(doc_, log, ListFileName(listPath), listText_);
  if (list.Failure || list.Loaded == 0) {
    out_.Error(ExitBadInput,
               "the list " + listPath + ": " + (list.Failure ? list.Failure : "holds no number"));
    return false;
  }
  if (list.Facts.Skipped > 0) out_.Message(SkippedLinesMessage(list.Facts.Skipped));
  out_.ListLoaded(list.Name, list.Loaded, list.Facts);
  // The window asks; the station has its answer from the command line. It takes up the
  // unfinished job of the same bytes unless told (--new); a list that changed since the job of
  // its name (a number added, a few edited) needs the answer said: --resume keeps what that job
  // settled settled, --new dials every number. Unsaid, nothing is dialled.
  const bool resume = list.Unfinished.Id != 0 && options_.Resume != ResumeChoice::New;
  const bool changed = list.Unfinished.Id == 0 && list.Similar.Id != 0;
  if (changed && options_.Resume == ResumeChoice::Unsaid) {
    const ResumableJob& earlier = list.Similar;
    out_.Message("the list " + list.Name + " holds " + std::to_string(earlier.InList) + " of the " +
                 std::to_string(earlier.Known) + " numbers job " + std::to_string(earlier.Id) +
                 " (" + earlier.ListName + ", " + earlier.Created +
                 (earlier.Finished ? ", finished" : ", unfinished") + ") dialled, " +
                 std::to_string(earlier.Settled) +
                 " of them settled: --resume takes those as settled and dials the rest, --new "
                 "dials every number");
    return false;
  }
  const bool carry = changed && options_.Resume == ResumeChoice::Resume;
  const uint32_t restored = OpenListJob(doc_, log, clock_.LocalNow(), list, resume || carry, &engine_->Retry);
  if (resume)
    out_.JobResumed(list.Unfinished.Id, restored, options_.Resume == ResumeChoice::Unsaid);
  else if (carry)
    out_.JobCarried(journal_.CurrentJob(), list.Similar.Id, restored);
  else
    out_.JobNew(journal_.CurrentJob());
  return true;
}

int Station::JoinFleet(const std::string& listPath) {
  fleet_ = std::make_unique<fleet::FleetNumbers>(options_.Fleet);
  fleet_->SetPlace(fleet::DefaultStationPlace());
  fleet_->SetRules({settings_.Retry, settings_.DoNotCall.CountryCode},
                   settings_.DoNotCall.OptOutKey);
  engine_->Numbers = fleet_.get();
  const std::string name = fleet::DefaultStationName();
  const uint32_t maxTalking = doc_.Settings.MaxTalking;
  if (!listPath.empty()) {
    const std::string listName = fs::path(listPath).filename().string();
    if (campaignList_.Facts.Skipped > 0)
      out_.Message(SkippedLinesMessage(campaignList_.Facts.Skipped));
    if (campaignList_.LeftOut > 0)
      out_.Message(fleet::LeftOutNumbersMessage(campaignList_.LeftOut));
    out_.ListLoaded(listName, static_cast<uint32_t>(campaignList_.Numbers.size()),
                    campaignList_.Facts);
    fleet_->JoinList(listName, campaignList_.ContentHash, std::move(campaignList_.Numbers), name,
                     "", maxTalking, options_.Resume == ResumeChoice::New);
    campaignList_ = {};
  } else {
    fleet_->JoinCampaign(options_.Campaign, name, "", maxTalking);
  }
  if (!RunUntil([&] { return !fleet_->Joining(); },
                [&] { out_.SetStatus("joining the fleet..."); }))
    return ExitStopped;
  if (!fleet_->Joined()) {
    out_.Error(ExitNoFleet, fleet_->Message());
    return ExitNoFleet;
  }
  out_.FleetJoined(fleetWhere_, fleet_->Campaign(), fleet_->Station(), fleet_->CampaignName(),
                   fleet_->CampaignNumbers(), fleet_->CampaignDetails().Started);
  // The journal records every call of this station under a job of the campaign's list; there
  // is nothing to take up again: the campaign is the state.
  if (journal_.IsOpen())
    journal_.BeginJob(fleet_->CampaignName().c_str(), fleet_->CampaignHash(),
                      fleet_->CampaignNumbers(), doc_.Settings, clock_.LocalNow());
  doc_.NumbersLoaded = 1;
  return 0;
}

void Station::FlushFleet() {
  if (!fleet_ || !fleet_->Joined()) return;
  // The engine is gone: the last requests (results, give-backs, the leave) are worked now, for
  // a few seconds at most whatever the link does.
  fleet_->Worker().StopWithin(fleet::kStopGrace);
  fleet_->Worker().WaitIdle();
  if (const size_t waiting = fleet_->Worker().Undelivered())
    out_.Message(std::to_string(waiting) +
                 " results could not be delivered to the fleet (its database is out of reach "
                 "or refused them); they are kept in " +
                 kJournalFileName + " and go out at the next start in this folder");
}

bool Station::AnyPhoneLeft() const {
  const unsigned n = std::min<unsigned>(doc_.PhonesFound, kSlotCount);
  for (unsigned i = 0; i < n; ++i) {
    const DeviceSlot& s = engine_->Slots[i];
    if (doc_.Ports[i].Selected == 1 && s.Handle != kInvalidHandle && s.Step != StepGiveUp)
      return true;
  }
  return false;
}

void Station::ReportSettled() {
  for (uint32_t r = 0; r < doc_.OutCount && r < kMaxOutRecords; ++r) {
    const CallRecord& rec = doc_.OutRecord(r);
    if (rec.Status == outSeen_[r]) continue;
    outSeen_[r] = rec.Status;
    if (!IsSettledOut(rec.Status)) continue;
    if (rec.Status != DoNotCall) ++callsMade_;
    out_.Call(true, r, rec);
  }
  for (uint32_t j = 0; j < doc_.InCount && j < kMaxInRecords; ++j) {
    const CallRecord& rec = doc_.InRecord(j);
    if (rec.Status == inSeen_[j]) continue;
    inSeen_[j] = rec.Status;
    if (rec.Status == InAnswered || rec.Status == InMissed) out_.Call(false, j, rec);
  }
}

void Station::UpdateStatusLine() {
  std::string text = ui_.Pane(0);
  std::replace(text.begin(), text.end(), '\t', ' ');
  text += "  " + ui_.Pane(1) + "  " + ui_.Pane(2);
  for (unsigned i = 0; i < kSlotCount; ++i) {
    const DeviceSlot& s = engine_->Slots[i];
    const PortEntry& row = doc_.Ports[i];
    if (IsOutCallStep(s.Step) && s.OutRow < doc_.OutCount) {
      const CallRecord& rec = doc_.OutRecord(s.OutRow);
      text += "  COM" + std::to_string(row.Port) + " " +
              GbkToUtf8(Text(rec.Number, sizeof(rec.Number))) + " " + CallStatusText(rec.Status);
      if (IsOutConnected(s.Step)) text += " " + std::to_string(rec.TalkSeconds) + "s";
    } else if (IsInCallStep(s.Step)) {
      text += "  COM" + std::to_string(row.Port) + " incoming";
    }
  }
  // Every phone waits for its SIM card (a cap, a rest or a gap).
  const int64_t until = engine_->SimWaitUntil;
  if (until != 0)
    text += "  SIM cards wait until " + FormatCallTime(LocalTimeOf(until)).substr(0, 16);
  if (until != simWaitTold_) {
    simWaitTold_ = until;
    out_.SimsWaiting(until);
  }
  // The job waits for its retries: told when the wait begins, changes and ends. Alone, when
  // nothing but retries is left (the first pane says so); in a fleet, while any number of the
  // campaign waits for one (the server's count, on the status line here).
  RetryWait wait;
  if (fleet_) {
    const fleet::RetryWait& w = fleet_->Waiting();
    if (w.Numbers > 0) {
      wait.Pending = static_cast<uint32_t>(std::min<uint64_t>(w.Numbers, UINT32_MAX));
      wait.Next = w.Next;
      text += "  " + RetryWaitText(wait, LocalSeconds(engine_->Time->LocalNow()));
    }
  } else if (!WaitingForRetries(*engine_, &wait)) {
    wait = {};
  }
  if (wait.Pending != retryWaitTold_.Pending || wait.Next != retryWaitTold_.Next) {
    retryWaitTold_ = wait;
    out_.RetriesWaiting(wait.Pending, wait.Next);
  }
  out_.SetStatus(text);
}

int Station::RefuseJob(const std::string& listPath) {
  std::string line = JournalProblem() + ": nothing is dialled";
  if (!listPath.empty() && options_.Fleet.empty()) {
    const LoadedList list = LoadJobListText(doc_, journal_.IsOpen() ? &journal_ : nullptr,
                                            ListFileName(listPath), listText_);
    if (!list.Failure) {
      out_.ListLoaded(list.Name, list.Loaded, list.Facts);
      if (list.Unfinished.Id != 0) {
        const uint32_t settled = RestoreSettledRows(doc_, list.Unfinished.Rows);
        // Not marked as shown: the summary counts them as the list stands.
        for (uint32_t r = 0; r < doc_.OutCount && r < kMaxOutRecords; ++r)
          outSeen_[r] = doc_.OutRecord(r).Status;
        line += "; job " + std::to_string(list.Unfinished.Id) + " of this list has " +
                std::to_string(settled) + " of " + std::to_string(doc_.OutCount) +
                " numbers settled";
      }
    }
  }
  out_.Error(ExitJournalFailed, line);
  return Finish("journal_failed", ExitJournalFailed);
}

int Station::RunJob() {
  for (uint32_t r = 0; r < doc_.OutCount; ++r) outSeen_[r] = doc_.OutRecord(r).Status;
  // Beginning the job may have been the first write the journal could not make.
  if (!journal_.CanRecord()) {
    out_.Error(ExitJournalFailed, JournalProblem() + ": nothing is dialled");
    return Finish("journal_failed", ExitJournalFailed);
  }
  // The job exists once the scheduler has seen the list, as for the window's start button.
  if (!RunUntil([&] { return doc_.Task != NoTask; })) return Finish("stopped", ExitStopped);
  StartJob(*engine_);
  // The job's states are told from its start on: the idle state it was made in is no news.
  reportStates_ = true;
  if (doc_.Task != TaskRunning) {
    out_.Error(ExitFailed, "the job did not start");
    return Finish("not_started", ExitFailed);
  }
  bool phonesGone = false;
  bool journalLost = false;
  const bool ended = RunUntil(
      [&] {
        // The engine stops a job whose results can no longer be recorded (the last of them too).
        if (!journal_.CanRecord()) {
          journalLost = true;
          return true;
        }
        if (doc_.Task == TaskDone) return true;
        // The engine itself stops a job whose phones are all given up.
        if (doc_.Task == TaskStopping || doc_.Task == TaskStopped ||
            ((doc_.Task == TaskRunning || doc_.Task == TaskWaiting) && !AnyPhoneLeft())) {
          phonesGone = true;
          return true;
        }
        return false;
      },
      [&] { UpdateStatusLine(); });
  if (ended && !phonesGone && !journalLost) return Finish("done", ExitJobDone);
  if (journalLost)
    out_.Error(ExitJournalFailed,
               JournalProblem() +
                   ": the job stops; calls in progress are hung up, and those not recorded are "
                   "dialled again by the next run");
  else if (phonesGone)
    out_.Error(ExitNoPhone, "no phone is left to go on with: the job stops");
  else if (closedTold_)
    out_.Message("standard output is closed: the job stops; the numbers not yet dialled " +
                 std::string(fleet_ ? "go back to the campaign" : "stay for the next run"));
  else if (fleet_)
    out_.Message("stopping: the numbers not yet dialled go back to the campaign");
  else
    out_.Message("stopping: the numbers not yet dialled stay for the next run");
  // As "停止外呼": calls in progress are ended and settled, numbers not dialled go back.
  StopJob(*engine_);
  RunThrough([&] { return IsIdleTask(doc_.Task); }, [&] { UpdateStatusLine(); });
  if (journalLost || !journal_.CanRecord()) return Finish("journal_failed", ExitJournalFailed);
  if (fleet_ && doc_.Task == TaskStopped) {
    // The calls the stop ended may have finished the campaign here: once their answers are in,
    // the finisher's notice goes out before the station exits (the scheduler sends it).
    fleet_->Worker().WaitIdle();
    fleet_->Tick(*engine_);
    if (doc_.Settings.NoticeSmsSendFlag == 1 && fleet_->NoticeOwed(*engine_))
      RunThrough([&] { return doc_.Task == TaskDone || doc_.Task == NoTask; },
                 [&] { UpdateStatusLine(); });
  }
  if (doc_.Task == TaskDone) return Finish("done", ExitJobDone);
  return Finish(phonesGone ? "no_phone" : "stopped", phonesGone ? ExitNoPhone : ExitStopped);
}

int Station::Finish(const char* result, int code) {
  ReportSettled();
  StationSummary s;
  s.Result = result;
  s.Numbers = doc_.OutCount;
  for (uint32_t r = 0; r < doc_.OutCount && r < kMaxOutRecords; ++r) {
    switch (doc_.OutRecord(r).Status) {
      case Succeeded:
        ++s.Succeeded;
        break;
      case Failed:
        ++s.Failed;
        break;
      case NoAnswer:
        ++s.NoAnswer;
        break;
      case DoNotCall:
        ++s.DoNotCall;
        break;
      default:
        ++s.NotCalled;
        break;
    }
  }
  if (fleet_) {
    // In a fleet the list holds this station's calls of the campaign; numbers it did not
    // settle are the campaign's, not "not called" here.
    s.Numbers -= s.NotCalled;
    s.NotCalled = 0;
  }
  for (uint32_t j = 0; j < doc_.InCount && j < kMaxInRecords; ++j) {
    if (doc_.InRecord(j).Status == InAnswered) ++s.InAnswered;
    if (doc_.InRecord(j).Status == InMissed) ++s.InMissed;
  }
  s.CallsMade = callsMade_;
  s.SmsSent = ui_.SmsSent();
  s.SmsFailed = ui_.SmsFailed();
  s.Seconds = (clock_.MonotonicMs() - startMs_) / 1000;
  out_.Summary(s);
  // The station leaves the campaign (shown as left; anything it still held goes back).
  if (fleet_ && fleet_->Joined()) fleet_->Stopped(*engine_);
  // The ports close before the journal does: nothing is written after this.
  engine_.reset();
  FlushFleet();
  journal_.Close();
  return code;
}

// --dnc-import and --dnc-export with --fleet: the fleet's list, shared by every campaign.
int FleetDoNotCallFiles(const StationOptions& options, const records::DoNotCallSettings& rules,
                        StationOutput& output) {
  fleet::FleetStore store;
  if (!store.Open(options.Fleet)) {
    output.Error(ExitNoFleet, "cannot join the fleet: " + store.Message());
    return ExitNoFleet;
  }
  if (!options.DncImport.empty()) {
    std::vector<std::string> numbers;
    std::string source;
    DoNotCallImport result;
    if (const char* refusal = ReadDoNotCallFile(options.DncImport, numbers, &result, &source)) {
      output.Error(ExitBadInput, options.DncImport + ": " + refusal);
      return ExitBadInput;
    }
    const auto added = store.AddDoNotCall(numbers, rules.CountryCode, source);
    if (!added) {
      output.Error(ExitNoFleet, options.DncImport + ": " + store.Message());
      return ExitNoFleet;
    }
    result.Added = static_cast<uint32_t>(*added);
    output.Message(options.DncImport + ": " + DoNotCallImportMessage(result));
  }
  if (!options.DncExport.empty()) {
    const auto numbers = store.DoNotCallNumbers();
    if (!numbers) {
      output.Error(ExitNoFleet, options.DncExport + ": " + store.Message());
      return ExitNoFleet;
    }
    if (const char* refusal = WriteDoNotCallFile(options.DncExport, *numbers)) {
      output.Error(ExitBadInput, options.DncExport + ": " + refusal);
      return ExitBadInput;
    }
    output.Message(options.DncExport + ": 免打扰号码已导出 " + std::to_string(numbers->size()) +
                   " 个。");
  }
  return 0;
}

// --dnc-import and --dnc-export, in the folder's journal: 0 when done, else the exit status
// (the error said).
int DoNotCallFiles(const StationOptions& options, const records::DoNotCallSettings& rules,
                   StationOutput& output) {
  if (!options.Fleet.empty()) return FleetDoNotCallFiles(options, rules, output);
  Journal journal;
  journal.Open(kJournalFileName, nullptr);
  journal.SetCountryCode(rules.CountryCode);
  auto problem = [&] {
    return std::string(kJournalFileName) + " cannot record the list (" + journal.Problem() + ")";
  };
  if (!journal.IsOpen()) {
    output.Error(ExitJournalFailed, problem());
    return ExitJournalFailed;
  }
  SystemClock clock;
  int code = 0;
  if (!options.DncImport.empty()) {
    DoNotCallImport result;
    if (const char* refusal =
            ImportDoNotCall(journal, options.DncImport, clock.LocalNow(), &result)) {
      const bool bad = std::string(refusal) == kReadFileFailedMessage;
      code = bad ? ExitBadInput : ExitJournalFailed;
      output.Error(code, options.DncImport + ": " + refusal + (bad ? "" : " " + problem()));
    } else {
      output.Message(options.DncImport + ": " + DoNotCallImportMessage(result));
    }
  }
  if (code == 0 && !options.DncExport.empty()) {
    uint32_t count = 0;
    if (const char* refusal = ExportDoNotCall(journal, options.DncExport, &count)) {
      code = ExitBadInput;
      output.Error(code, options.DncExport + ": " + refusal);
    } else {
      output.Message(options.DncExport + ": 免打扰号码已导出 " + std::to_string(count) + " 个。");
    }
  }
  journal.Close();
  return code;
}

// --status: the campaign's progress (--campaign, else the latest campaign of the fleet). With
// --json, one JSON document whatever happens: the progress, or an error.
int PrintFleetStatus(const StationOptions& options) {
  auto fail = [&](int code, const std::string& text) {
    BadInput(text);
    if (options.Json) std::fputs(ErrorDocument(code, text).c_str(), stdout);
    return code;
  };
  fleet::FleetStore store;
  // Only reads: an empty database is left as it is, and is a fleet with no campaign.
  if (!store.OpenToRead(options.Fleet)) {
    if (store.NoSchema()) return fail(ExitNoCampaign, "the fleet holds no campaign yet");
    return fail(ExitNoFleet, "cannot reach the fleet: " + store.Message());
  }
  int64_t id = options.Campaign;
  if (id == 0) {
    const std::vector<fleet::CampaignInfo> all = store.Campaigns();
    if (all.empty()) {
      if (!store.Connected()) return fail(ExitNoFleet, "cannot read the fleet: " + store.Message());
      return fail(ExitNoCampaign, "the fleet holds no campaign yet");
    }
    id = all.front().Id;  // the newest
  }
  if (options.Campaign && !store.FindCampaign(id)) {
    if (!store.Connected() || !store.Message().empty())
      return fail(ExitNoFleet, "cannot read the fleet: " + store.Message());
    return fail(ExitNoCampaign, "the fleet holds no campaign " + std::to_string(id));
  }
  const std::optional<fleet::CampaignStatus> status = store.Status(id);
  if (!status) {
    if (!store.Message().empty() || !store.Connected())
      return fail(ExitNoFleet, "cannot read the fleet: " + store.Message());
    return fail(ExitNoCampaign, "the fleet holds no campaign " + std::to_string(id));
  }
  const std::string text = options.Json ? FleetStatusJson(*status) : FleetStatusText(*status);
  std::fputs(text.c_str(), stdout);
  return ExitJobDone;
}

using records::kSimLimitKeys;

// The fleet's limits per SIM as --sim-limits reads them, the zone as a comment (the file keeps
// no zone).
std::string SimLimitsText(const fleet::FleetSimSettings& s) {
  std::string out = "# time zone of the days: " +
                    (s.TimeZone.empty() ? std::string("the server's own") : s.TimeZone) +
                    "\n[sim_limits]\n";
  for (const records::SimLimitKey& k : kSimLimitKeys)
    out += std::string(k.Key) + " = " + std::to_string(s.Limits.AllSims.*(k.All)) + "\n";
  for (const auto& [imsi, sim] : s.Limits.Sims) {
    out += "\n[sims.\"" + imsi + "\"]\n";
    if (!sim.Name.empty()) out += "name = " + nlohmann::json(sim.Name).dump() + "\n";
    for (const records::SimLimitKey& k : kSimLimitKeys)
      if (const std::optional<int>& v = sim.*(k.One))
        out += std::string(k.Key) + " = " + std::to_string(*v) + "\n";
  }
  return out;
}

nlohmann::ordered_json SimLimitsJson(const fleet::FleetSimSettings& s) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const records::SimLimitKey& k : kSimLimitKeys) all[k.Key] = s.Limits.AllSims.*(k.All);
  nlohmann::ordered_json sims = nlohmann::ordered_json::object();
  for (const auto& [imsi, sim] : s.Limits.Sims) {
    nlohmann::ordered_json one = {{"name", sim.Name}};
    for (const records::SimLimitKey& k : kSimLimitKeys)
      if (const std::optional<int>& v = sim.*(k.One)) one[k.Key] = *v;
    sims[imsi] = std::move(one);
  }
  return {{"event", "sim_limits"},
          {"time_zone", s.TimeZone.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(s.TimeZone)},
          {"sim_limits", std::move(all)},
          {"sims", std::move(sims)}};
}

// --sim-limits, --time-zone, --show-sim-limits, --lift-sim: the fleet's SIM cards.
int SimLimitsInFleet(const StationOptions& options) {
  auto fail = [&](int code, const std::string& text) {
    BadInput(text);
    if (options.Json) std::fputs(ErrorDocument(code, text).c_str(), stdout);
    return code;
  };
  // The file is named from the working folder, as a list is.
  if (!options.Dir.empty() && ::chdir(options.Dir.c_str()) != 0)
    return fail(ExitBadInput, "cannot work in " + options.Dir + ": " + std::strerror(errno));
  records::CallforgeSettings file;
  if (!options.SimLimits.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options.SimLimits, ec))
      return fail(ExitBadInput, "cannot read " + options.SimLimits + ": no such file");
    records::CallforgeSettingsLoad load = records::LoadCallforgeSettings(options.SimLimits);
    // A bad value sets nothing: the fleet's limits stay as they were.
    if (!load.Error.empty())
      return fail(ExitBadInput, load.Error + "; the fleet's limits are unchanged");
    file = std::move(load.Settings);
  }
  fleet::FleetStore store;
  if (!store.Open(options.Fleet))
    return fail(ExitNoFleet, "cannot reach the fleet: " + store.Message());
  if (!options.LiftSim.empty()) {
    switch (store.LiftSim(options.LiftSim)) {
      case fleet::LiftOutcome::Done:
        break;
      case fleet::LiftOutcome::NotLocked:
        if (!options.Json)
          std::fputs(("SIM " + options.LiftSim + " was not locked\n").c_str(), stdout);
        break;
      case fleet::LiftOutcome::Unknown:
        return fail(ExitNoCampaign, "the fleet holds no SIM card " + options.LiftSim);
      case fleet::LiftOutcome::Failed:
        return fail(ExitNoFleet, "cannot lift the lock in the fleet: " + store.Message());
    }
    if (options.Json) {
      nlohmann::ordered_json j = {{"event", "sim_lifted"}, {"imsi", options.LiftSim}};
      std::fputs((j.dump() + "\n").c_str(), stdout);
    } else {
      std::fputs(("SIM " + options.LiftSim + " may dial again\n").c_str(), stdout);
    }
    if (options.SimLimits.empty() && options.TimeZone.empty() && !options.ShowSimLimits)
      return ExitJobDone;
  }
  std::optional<fleet::FleetSimSettings> settings = store.SimSettings();
  if (!settings) return fail(ExitNoFleet, "cannot read the fleet's limits: " + store.Message());
  if (!options.SimLimits.empty() || !options.TimeZone.empty()) {
    if (!options.SimLimits.empty()) {
      settings->Limits.AllSims = file.AllSims;
      settings->Limits.Sims = file.Sims;
    }
    if (!options.TimeZone.empty())
      settings->TimeZone = options.TimeZone == "server" ? "" : options.TimeZone;
    if (!store.SetSimSettings(*settings)) {
      const bool zone = store.Message().find("时区") != std::string::npos;
      return fail(zone ? ExitBadInput : ExitNoFleet,
                  "the fleet's limits are unchanged: " + store.Message());
    }
  }
  if (options.Json)
    std::fputs((SimLimitsJson(*settings).dump() + "\n").c_str(), stdout);
  else
    std::fputs(SimLimitsText(*settings).c_str(), stdout);
  return ExitJobDone;
}

// The working folder of --status and --lift-sim alone. They take no folder lock: a station
// running in the folder holds it, and both only read the journal or write one row (SQLite lets
// the two programs share the file).
bool EnterFolder(const StationOptions& options, std::string& error) {
  if (options.Dir.empty() || ::chdir(options.Dir.c_str()) == 0) return true;
  error = "cannot work in " + options.Dir + ": " + std::strerror(errno);
  return false;
}

// --status without a fleet: the progress of the newest job of this folder's journal, with the
// numbers waiting for a retry, and the figures of each SIM card the journal knows (names from
// callforge.toml). With --json, one JSON document: the progress, or an error.
int PrintLocalStatus(const StationOptions& options) {
  auto fail = [&](int code, const std::string& text) {
    BadInput(text);
    if (options.Json) std::fputs(ErrorDocument(code, text).c_str(), stdout);
    return code;
  };
  std::string error;
  if (!EnterFolder(options, error)) return fail(ExitBadInput, error);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kJournalFileName, ec))
    return fail(ExitBadInput, std::string("no journal (") + kJournalFileName + ") in " +
                                  (options.Dir.empty() ? "this folder" : options.Dir));
  const records::CallforgeSettingsLoad settings =
      records::LoadCallforgeSettings(records::kCallforgeSettingsFile);
  if (!settings.Error.empty()) BadInput(settings.Error);
  Journal journal;
  if (!journal.Open(kJournalFileName, nullptr) && !journal.IsOpen())
    return fail(ExitBadInput,
                std::string("cannot read ") + kJournalFileName + " (" + journal.Problem() + ")");
  const std::vector<JournalJobSummary> jobs = journal.History(1);
  if (jobs.empty()) return fail(ExitBadInput, std::string(kJournalFileName) + " holds no job yet");
  const JournalJobSummary& job = jobs.front();
  uint32_t pending = 0;
  std::string next;
  if (!journal.PendingRetries(job.Id, pending, next))
    return fail(ExitBadInput, std::string("cannot read ") + kJournalFileName);
  SystemClock clock;
  const int64_t now = LocalSeconds(clock.LocalNow());
  const std::vector<SimFigures> sims = JournalSimFigures(journal, settings.Settings, now);
  journal.Close();
  std::string text;
  if (options.Json) {
    nlohmann::ordered_json j = {{"event", "status"},         {"job", job.Id},
                                {"list", job.ListName},      {"created", job.Created},
                                {"numbers", job.Numbers},    {"finished", job.Finished},
                                {"succeeded", job.Answered}, {"no_answer", job.NoAnswer},
                                {"failed", job.Failed},      {"do_not_call", job.DoNotCall},
                                {"retries_pending", pending}};
    CallTime at{};
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (std::sscanf(next.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &se) == 6) {
      at = CallTime{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
                    static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(se)};
      j["retry_next"] = IsoCallTime(at);
    } else {
      j["retry_next"] = nullptr;
    }
    j["sims"] = SimStatusList(sims);
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    const auto n = [](uint32_t v) { return std::to_string(v); };
    text = "job " + std::to_string(job.Id) + " " + job.ListName + ": " + n(job.Numbers) +
           " numbers, begun " + job.Created + (job.Finished ? ", finished" : "") + "\n";
    text += std::string("outcomes: ") + CallStatusText(Succeeded) + " " + n(job.Answered) + ", " +
            CallStatusText(NoAnswer) + " " + n(job.NoAnswer) + ", " + CallStatusText(Failed) + " " +
            n(job.Failed) + ", " + CallStatusText(DoNotCall) + " " + n(job.DoNotCall) + "\n";
    text += "retries: waiting " + n(pending) + (pending ? ", next " + next : "") + "\n";
    text += SimStatusText(sims, now);
  }
  std::fputs(text.c_str(), stdout);
  return ExitJobDone;
}

// --archive, --archive-station: one line on standard output (with --json one document), or
// the error.
int ArchiveInFleet(const StationOptions& options) {
  auto fail = [&](int code, const std::string& text) {
    BadInput(text);
    if (options.Json) std::fputs(ErrorDocument(code, text).c_str(), stdout);
    return code;
  };
  fleet::FleetStore store;
  if (!store.Open(options.Fleet))
    return fail(ExitNoFleet, "cannot reach the fleet: " + store.Message());
  const bool station = options.ArchiveStation != 0;
  const int64_t id = station ? options.ArchiveStation : options.Archive;
  const std::string what = (station ? "station " : "campaign ") + std::to_string(id);
  switch (station ? store.ArchiveStation(id) : store.ArchiveCampaign(id)) {
    case fleet::ArchiveOutcome::Done:
    case fleet::ArchiveOutcome::Already:
      break;
    case fleet::ArchiveOutcome::Unknown:
      return fail(ExitNoCampaign, "the fleet holds no " + what);
    case fleet::ArchiveOutcome::AtWork:
      return fail(ExitAtWork,
                  station ? what +
                                " still works (it is not stopped and its heartbeat is recent): "
                                "stop it first; nothing was archived"
                          : what + " has stations at work: stop them first; nothing was archived");
    case fleet::ArchiveOutcome::Failed:
      return fail(ExitNoFleet, "cannot archive in the fleet: " + store.Message());
  }
  if (options.Json) {
    nlohmann::ordered_json j = {{"event", "archived"}, {station ? "station" : "campaign", id}};
    std::fputs((j.dump() + "\n").c_str(), stdout);
  } else {
    std::fputs((what + " archived\n").c_str(), stdout);
  }
  return ExitJobDone;
}

// --lift-sim IMSI: the SIM's lock lifted in this folder's journal. A station running here asks
// the journal about a SIM it holds resting every few seconds and dials with it again; one
// started later finds no lock.
int LiftSimInFolder(const StationOptions& options) {
  auto fail = [&](int code, const std::string& text) {
    BadInput(text);
    if (options.Json) std::fputs(ErrorDocument(code, text).c_str(), stdout);
    return code;
  };
  std::string error;
  if (!EnterFolder(options, error)) return fail(ExitBadInput, error);
  const std::string& imsi = options.LiftSim;
  const std::string unknown =
      "the journal of this folder knows no SIM card " + imsi + " (it never called from here)";
  if (!std::filesystem::exists(kJournalFileName)) return fail(ExitBadInput, unknown);
  Journal journal;
  journal.Open(kJournalFileName, nullptr);
  SystemClock clock;
  const Journal::SimLift result = journal.LiftSimLock(imsi, LocalSeconds(clock.LocalNow()));
  const std::string problem = journal.Problem();
  journal.Close();
  switch (result) {
    case Journal::SimLift::Unknown:
      return fail(ExitBadInput, unknown);
    case Journal::SimLift::Failed:
      return fail(ExitJournalFailed,
                  std::string(kJournalFileName) + " cannot record the lift (" + problem + ")");
    case Journal::SimLift::NotLocked:
    case Journal::SimLift::Lifted:
      break;
  }
  const bool lifted = result == Journal::SimLift::Lifted;
  if (options.Json) {
    const nlohmann::ordered_json j = {
        {"event", "sim_lifted"}, {"imsi", imsi}, {"was_locked", lifted}};
    std::fputs((j.dump() + "\n").c_str(), stdout);
  } else {
    std::fputs(("SIM 卡 " + imsi + (lifted ? ": 已解除锁定\n" : ": 没有锁定\n")).c_str(), stdout);
  }
  return ExitJobDone;
}

// True when argv asks for JSON before any "--": a command line that cannot be parsed still
// gets its error as JSON.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

}  // namespace

int RunStation(int argc, char** argv) {
  // A standard stream that was closed when the program started would be taken by the first file
  // it opens (the folder lock, the journal), and events written into it: it gets /dev/null.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  // A reader that goes (a pipe into head, a tee that was interrupted) must not end the program:
  // the write fails with EPIPE instead, and the job stops as on a signal.
  ::signal(SIGPIPE, SIG_IGN);
  StationOptions options;
  std::string error;
  if (!ParseStationOptions(argc, const_cast<const char* const*>(argv), options, error,
                           std::getenv("CALLFORGE_FLEET"))) {
    std::fprintf(stderr, "callforge-station: %s\nTry \"callforge-station --help\".\n",
                 error.c_str());
    if (AsksForJson(argc, argv)) std::fputs(ErrorDocument(ExitBadInput, error).c_str(), stdout);
    return ExitBadInput;
  }
  // A password in --fleet is readable by every local user in /proc/PID/cmdline: the copy in
  // the arguments is overwritten now that the options hold it.
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    if (std::strncmp(argv[i], "--fleet=", 8) == 0)
      value = argv[i] + 8;
    else if (std::strcmp(argv[i], "--fleet") == 0 && i + 1 < argc)
      value = argv[++i];
    if (value && fleet::ConninfoHasPassword(value)) {
      fleet::HideConninfoArgument(value);
      std::fputs(
          "callforge-station: a password given in --fleet is visible to other local "
          "users while the program starts; give it in ~/.pgpass, PGPASSWORD or a service "
          "file instead\n",
          stderr);
    }
  }
  if (options.Help) {
    std::fputs(StationHelpText().c_str(), stdout);
    return ExitJobDone;
  }
  if (options.Version) {
    std::fputs(StationVersionText().c_str(), stdout);
    return ExitJobDone;
  }
  if (options.Status)
    return options.Fleet.empty() ? PrintLocalStatus(options) : PrintFleetStatus(options);
  if (!options.LiftSim.empty() && options.Fleet.empty()) return LiftSimInFolder(options);
  if (options.Archive || options.ArchiveStation) return ArchiveInFleet(options);
  if (options.SimWork()) return SimLimitsInFleet(options);
  StationOutput output(stdout, stderr, options.Json, WantStatusLine(options.Json));
  output.Resized(TerminalColumns());
  // A failure before the job: one line on standard error, and the error event with --json.
  auto fail = [&](int code, const std::string& text) {
    output.Error(code, text);
    return code;
  };
  // As if started in the working folder: the files named are found from there too.
  if (!options.Dir.empty() && ::chdir(options.Dir.c_str()) != 0)
    return fail(ExitBadInput, "cannot work in " + options.Dir + ": " + std::strerror(errno));
  // Before anything in the folder is touched: one program per folder.
  FolderLock lock;
  switch (lock.Take()) {
    case FolderLockResult::Taken:
      break;
    case FolderLockResult::Held:
      return fail(ExitFolderHeld, FolderHeldText());
    case FolderLockResult::Unavailable:
      return fail(ExitBadInput,
                  "cannot work in " + FolderDisplayName() + ": " + std::strerror(lock.Error()));
  }
  const std::string& listPath = options.List;
  const std::string& promptPath = options.Prompt;

  uint32_t promptBytes = 0;
  if (!promptPath.empty() && !CheckPromptFile(promptPath, promptBytes, error))
    return fail(ExitBadInput, error);
  auto doc = std::make_unique<CCallforgeDoc>();
  WarnUnreadableSettings(output);
  LoadSettings(*doc, kSettingsFileName);
  // The program's own settings beside devcfg.txt (every default without it), read once.
  const records::CallforgeSettingsLoad ownSettings =
      records::LoadCallforgeSettings(records::kCallforgeSettingsFile);
  if (!ownSettings.Error.empty()) output.Message(ownSettings.Error);
  if (!options.DncImport.empty() || !options.DncExport.empty()) {
    if (const int code = DoNotCallFiles(options, ownSettings.Settings.DoNotCall, output))
      return code;
    // Only the list's files were asked for: nothing more to do.
    if (listPath.empty() && promptPath.empty() && !options.Campaign) return ExitJobDone;
  }

  // The list is read once, now, whatever it is (a file, a FIFO, a pipe, standard input), so
  // that a list that cannot be used ends the station before a phone is touched; the numbers
  // and the hash that finds its job both come from these bytes.
  std::string listText;
  if (!listPath.empty()) {
    int readError = 0;
    if (!ReadListSource(listPath, listText, &readError, [&] {
          output.Message("the list " + options.List +
                         " is a FIFO that nothing writes to yet: waiting for a writer");
        })) {
      return fail(ExitBadInput, "the list " + options.List + ": " + kReadFileFailedMessage + " (" +
                                    std::strerror(readError) + ")");
    }
  }
  fleet::CampaignList campaignList;
  if (!listPath.empty() && !options.Fleet.empty()) {
    // A campaign's list: the same import rules, up to a campaign's size.
    if (!fleet::ReadCampaignListText(listText, campaignList))
      return fail(ExitBadInput, "the list " + options.List + ": cannot be read (no hash)");
    if (campaignList.Numbers.empty())
      return fail(ExitBadInput, "the list " + options.List + " holds no number");
  } else if (!listPath.empty()) {
    // Loaded for the job once the phones are ready; here only looked at for a first number.
    bool any = false;
    ParseNumberList(listText, 1, [&](const char*) { any = true; });
    if (!any) return fail(ExitBadInput, "the list " + options.List + " holds no number");
  }

  // The fleet is tried once before any phone is touched: one clear message when it cannot be
  // joined. From then on every database step runs on the fleet's own thread.
  std::string fleetWhere;
  if (!options.Fleet.empty() && (!listPath.empty() || options.Campaign)) {
    fleet::FleetStore probe;
    if (!probe.Open(options.Fleet))
      return fail(ExitNoFleet, "cannot join the fleet: " + probe.Message());
    fleetWhere = probe.Describe();
    if (options.Campaign) {
      const std::optional<fleet::CampaignInfo> found = probe.FindCampaign(options.Campaign);
      if (!found) {
        if (!probe.Connected() || !probe.Message().empty())
          return fail(ExitNoFleet, "cannot join the fleet: " + probe.Message());
        return fail(ExitNoCampaign,
                    "the fleet holds no campaign " + std::to_string(options.Campaign));
      }
      if (found->Archived)
        return fail(ExitNoCampaign,
                    "campaign " + std::to_string(options.Campaign) + " of the fleet is archived");
    } else if (options.Resume != ResumeChoice::New) {
      // The list's campaign is its newest; a finished one is not joined to call nothing.
      const std::optional<fleet::CampaignInfo> newest =
          probe.NewestCampaignOf(campaignList.ContentHash);
      if (!newest && !probe.Message().empty())
        return fail(ExitNoFleet, "cannot join the fleet: " + probe.Message());
      if (newest && newest->Finished) {
        output.CampaignFinished(newest->Id, newest->ListName, newest->Started, newest->FinishedAt);
        return ExitJobDone;
      }
    }
  }

  int wakeRead = -1;
  if (!InstallSignals(wakeRead))
    return fail(ExitFailed, std::string("cannot set up signals: ") + std::strerror(errno));
  Station station(options, output, *doc, wakeRead);
  if (!options.Fleet.empty()) station.UseFleet(std::move(campaignList), fleetWhere);
  station.UseList(std::move(listText));
  station.UseSettings(ownSettings.Settings);
  return station.Run(listPath, promptPath, promptBytes);
}

}  // namespace callforge
