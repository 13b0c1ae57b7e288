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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/scheduler.h"
#include "fleet/campaign_list.h"
#include "fleet/fleet_numbers.h"
#include "fleet/fleet_store.h"
#include "platform/folder_lock.h"
#include "platform/gbk.h"
#include "platform/posix_port_driver.h"
#include "platform/system_clock.h"
#include "protocol/phone_setup.h"
#include "protocol/upload.h"
#include "records/job_list.h"
#include "records/journal.h"
#include "records/number_import.h"
#include "records/settings_file.h"
#include "station/fleet_status.h"
#include "station/prompt_check.h"
#include "station/station_options.h"
#include "station/station_output.h"
#include "station/station_ui.h"

namespace callforge {

namespace {

namespace fs = std::filesystem;

// ---- signals: the first asks the job to stop, the second ends the program at once (the
// journal is written transaction by transaction and a recording cut short is repaired at the
// next start, so nothing settled is lost).

volatile sig_atomic_t gSignals = 0;
int gWakeWrite = -1;

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  gSignals = gSignals + 1;
  if (gSignals >= 2) ::_exit(ExitStopped);
  if (gWakeWrite >= 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(gWakeWrite, &byte, 1);
  }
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
  return true;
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

 private:
  // Runs the engine until done() holds; false when a stop signal came first.
  bool RunUntil(const std::function<bool()>& done, const std::function<void()>& eachTurn = {});
  bool SignalCame() {
    char drain[16];
    while (::read(wakeRead_, drain, sizeof(drain)) > 0) {
    }
    return gSignals > 0;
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
  fleet::CampaignList campaignList_;
  std::string fleetWhere_;
  std::unique_ptr<fleet::FleetNumbers> fleet_;  // outlives the engine, which takes numbers from it
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  std::vector<uint8_t> outSeen_ = std::vector<uint8_t>(kMaxOutRecords, NotCalled);
  std::vector<uint8_t> inSeen_ = std::vector<uint8_t>(kMaxInRecords, NotCalled);
  uint32_t callsMade_ = 0;
  uint8_t lastTask_ = 0xFF;
  uint64_t startMs_ = 0;
};

bool Station::RunUntil(const std::function<bool()>& done, const std::function<void()>& eachTurn) {
  while (!done()) {
    if (!ui_.RunOnce(wakeRead_) && SignalCame()) return false;
    ReportSettled();
    if (doc_.Task != lastTask_) {
      lastTask_ = doc_.Task;
      out_.JobState(doc_.Task);
    }
    if (eachTurn) eachTurn();
  }
  return true;
}

int Station::Run(const std::string& listPath, const std::string& promptPath,
                 uint32_t promptBytes) {
  startMs_ = clock_.MonotonicMs();
  ui_.Attach(*engine_);
  if (!StartEngine(*engine_, &doc_, &chosen_, &ui_, &clock_))
    return ui_.QuitCode() > 0 ? ui_.QuitCode() : ExitFailed;
  // A journal that cannot be used is reported once; the job runs on without it.
  journal_.Open(kJournalFileName, &ui_);
  engine_->Log = &journal_;
  const int ready = Connect();
  if (ready < 0) return Finish("stopped", ExitStopped);
  if (ready == 0) {
    out_.Message("no phone is ready");
    return Finish("no phone", ExitNoPhone);
  }
  if (!promptPath.empty()) {
    const int stored = Upload(promptPath, promptBytes);
    if (stored < 0) return Finish("stopped", ExitStopped);
    if (stored == 0) {
      out_.Message("no phone stored the prompt");
      return Finish("no phone", ExitNoPhone);
    }
  }
  if (!options_.Fleet.empty() && (!listPath.empty() || options_.Campaign)) {
    if (const int failed = JoinFleet(listPath)) return Finish("no fleet", failed);
    return RunJob();
  }
  if (listPath.empty()) return Finish("done", ExitJobDone);
  if (!LoadList(listPath)) return Finish("bad list", ExitBadInput);
  return RunJob();
}

int Station::Connect() {
  std::set<unsigned> told;
  ConnectResult result;
  for (;;) {
    BeginConnect(*engine_);
    if (!RunUntil([&] { return IsIdleTask(doc_.Task); },
                  [&] { out_.SetStatus("检查话机..."); }))
      return -1;
    result = FinishConnect(*engine_);
    bool skipped = false;
    for (unsigned j = 0; j < result.Found; ++j) {
      const unsigned port = doc_.Ports[j].Port;
      if (result.Status[j] == PortReady) continue;
      if (told.insert(port).second) {
        const char* text = PortStatusText(result.Status[j]);
        out_.Phone(port, text ? text : "?", false, 0, "", "");
      }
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
    out_.Phone(entry.Port, open ? PortStatusText(PortReady) : PortStatusText(entry.Status), open,
               entry.Signal, Text(entry.Imei, sizeof(entry.Imei)).c_str(),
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
    out_.UploadResult(doc_.Ports[i].Port, UploadResultText(status));
  }
  return stored;
}

bool Station::LoadList(const std::string& listPath) {
  Journal* log = journal_.IsOpen() ? &journal_ : nullptr;
  const LoadedList list = LoadJobList(doc_, log, listPath);
  if (list.Failure) {
    // It was read before the phones were connected: it changed or went since.
    out_.Message("the list " + listPath + ": " + list.Failure);
    return false;
  }
  if (list.Skipped > 0) out_.Message(SkippedLinesMessage(list.Skipped));
  out_.ListLoaded(list.Name, list.Loaded, list.Skipped);
  // The window asks; the station has its answer from the command line, and resumes unless told.
  const bool resume = list.Unfinished.Id != 0 && options_.Resume != ResumeChoice::New;
  const uint32_t restored = OpenListJob(doc_, log, clock_.LocalNow(), list, resume);
  if (resume)
    out_.JobResumed(list.Unfinished.Id, restored, options_.Resume == ResumeChoice::Unsaid);
  else
    out_.JobNew(journal_.CurrentJob());
  return true;
}

int Station::JoinFleet(const std::string& listPath) {
  fleet_ = std::make_unique<fleet::FleetNumbers>(options_.Fleet);
  engine_->Numbers = fleet_.get();
  const std::string name = fleet::DefaultStationName();
  const uint32_t maxTalking = doc_.Settings.MaxTalking;
  if (!listPath.empty()) {
    const std::string listName = fs::path(listPath).filename().string();
    if (campaignList_.SkippedLines > 0) out_.Message(SkippedLinesMessage(campaignList_.SkippedLines));
    out_.ListLoaded(listName, static_cast<uint32_t>(campaignList_.Numbers.size()),
                    campaignList_.SkippedLines);
    fleet_->JoinList(listName, campaignList_.ContentHash, std::move(campaignList_.Numbers), name,
                     "", maxTalking);
    campaignList_ = {};
  } else {
    fleet_->JoinCampaign(options_.Campaign, name, "", maxTalking);
  }
  if (!RunUntil([&] { return !fleet_->Joining(); }, [&] { out_.SetStatus("加入车队..."); }))
    return ExitStopped;
  if (!fleet_->Joined()) {
    out_.Message(fleet_->Message());
    return ExitNoFleet;
  }
  out_.FleetJoined(fleetWhere_, fleet_->Campaign(), fleet_->Station(), fleet_->CampaignName(),
                   fleet_->CampaignNumbers());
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
  // The engine is gone: the last requests (results, give-backs, the leave) are worked now.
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
    ++callsMade_;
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
      text += "  COM" + std::to_string(row.Port) + " 来电";
    }
  }
  winsize size{};
  const size_t columns =
      ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
  out_.SetStatus(FitToWidth(text, columns));
}

int Station::RunJob() {
  for (uint32_t r = 0; r < doc_.OutCount; ++r) outSeen_[r] = doc_.OutRecord(r).Status;
  // The job exists once the scheduler has seen the list, as for the window's start button.
  if (!RunUntil([&] { return doc_.Task != NoTask; })) return Finish("stopped", ExitStopped);
  StartJob(*engine_);
  if (doc_.Task != TaskRunning) return Finish("not started", ExitFailed);
  bool phonesGone = false;
  const bool ended = RunUntil(
      [&] {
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
  if (ended && !phonesGone) return Finish("done", ExitJobDone);
  if (phonesGone)
    out_.Message("no phone is left to go on with: the job stops");
  else if (fleet_)
    out_.Message("stopping: the numbers not yet dialled go back to the campaign");
  else
    out_.Message("stopping: the numbers not yet dialled stay for the next run");
  // As "停止外呼": calls in progress are ended and settled, numbers not dialled go back.
  StopJob(*engine_);
  RunUntil([&] { return IsIdleTask(doc_.Task); }, [&] { UpdateStatusLine(); });
  if (fleet_ && doc_.Task == TaskStopped) {
    // The calls the stop ended may have finished the campaign here: once their answers are in,
    // the finisher's notice goes out before the station exits (the scheduler sends it).
    fleet_->Worker().WaitIdle();
    fleet_->Tick(*engine_);
    if (doc_.Settings.NoticeSmsSendFlag == 1 && fleet_->NoticeOwed(*engine_))
      RunUntil([&] { return doc_.Task == TaskDone || doc_.Task == NoTask; },
               [&] { UpdateStatusLine(); });
  }
  if (doc_.Task == TaskDone) return Finish("done", ExitJobDone);
  return Finish(phonesGone ? "no phone" : "stopped", phonesGone ? ExitNoPhone : ExitStopped);
}

int Station::Finish(const char* result, int code) {
  ReportSettled();
  StationSummary s;
  s.Result = result;
  s.Numbers = doc_.OutCount;
  for (uint32_t r = 0; r < doc_.OutCount && r < kMaxOutRecords; ++r) {
    switch (doc_.OutRecord(r).Status) {
      case Succeeded: ++s.Succeeded; break;
      case Failed: ++s.Failed; break;
      case NoAnswer: ++s.NoAnswer; break;
      default: ++s.NotCalled; break;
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

// --status: the campaign's progress (--campaign, else the latest campaign of the fleet).
int PrintFleetStatus(const StationOptions& options) {
  fleet::FleetStore store;
  if (!store.Open(options.Fleet)) {
    BadInput("cannot reach the fleet: " + store.Message());
    return ExitNoFleet;
  }
  int64_t id = options.Campaign;
  if (id == 0) {
    const std::vector<fleet::CampaignInfo> all = store.Campaigns();
    if (all.empty()) {
      if (!store.Connected()) {
        BadInput("cannot read the fleet: " + store.Message());
        return ExitNoFleet;
      }
      BadInput("the fleet holds no campaign yet");
      return ExitBadInput;
    }
    id = all.back().Id;
  }
  const std::optional<fleet::CampaignStatus> status = store.Status(id);
  if (!status) {
    if (!store.Message().empty() || !store.Connected()) {
      BadInput("cannot read the fleet: " + store.Message());
      return ExitNoFleet;
    }
    BadInput("the fleet holds no campaign " + std::to_string(id));
    return ExitBadInput;
  }
  const std::string text = options.Json ? FleetStatusJson(*status) : FleetStatusText(*status);
  std::fputs(text.c_str(), stdout);
  return ExitJobDone;
}

}  // namespace

int RunStation(int argc, char** argv) {
  StationOptions options;
  std::string error;
  if (!ParseStationOptions(argc, const_cast<const char* const*>(argv), options, error,
                           std::getenv("CALLFORGE_FLEET"))) {
    std::fprintf(stderr, "callforge-station: %s\nTry \"callforge-station --help\".\n",
                 error.c_str());
    return ExitBadInput;
  }
  if (options.Help) {
    std::fputs(StationHelpText().c_str(), stdout);
    return ExitJobDone;
  }
  if (options.Status) return PrintFleetStatus(options);
  // As if started in the working folder: the files named are found from there too.
  if (!options.Dir.empty() && ::chdir(options.Dir.c_str()) != 0) {
    BadInput("cannot work in " + options.Dir + ": " + std::strerror(errno));
    return ExitBadInput;
  }
  // Before anything in the folder is touched: one program per folder.
  FolderLock lock;
  switch (lock.Take()) {
    case FolderLockResult::Taken:
      break;
    case FolderLockResult::Held:
      BadInput(FolderHeldText());
      return ExitFolderHeld;
    case FolderLockResult::Unavailable:
      BadInput("cannot work in " + FolderDisplayName() + ": " + std::strerror(lock.Error()));
      return ExitBadInput;
  }
  const std::string& listPath = options.List;
  const std::string& promptPath = options.Prompt;

  uint32_t promptBytes = 0;
  if (!promptPath.empty() && !CheckPromptFile(promptPath, promptBytes, error)) {
    BadInput(error);
    return ExitBadInput;
  }
  StationOutput output(stdout, stderr, options.Json, !options.Json && ::isatty(STDOUT_FILENO));
  auto doc = std::make_unique<CCallforgeDoc>();
  WarnUnreadableSettings(output);
  LoadSettings(*doc, kSettingsFileName);

  fleet::CampaignList campaignList;
  if (!listPath.empty() && !options.Fleet.empty()) {
    // A campaign's list: the same import rules, up to a campaign's size; read now, so that a
    // list that cannot be used ends the station before a phone is touched.
    if (!fleet::ReadCampaignList(listPath, campaignList)) {
      BadInput("the list " + options.List + ": cannot be read (" +
               (::access(listPath.c_str(), R_OK) != 0 ? std::strerror(errno) : "read error") + ")");
      return ExitBadInput;
    }
    if (campaignList.Numbers.empty()) {
      BadInput("the list " + options.List + " holds no number");
      return ExitBadInput;
    }
  } else if (!listPath.empty()) {
    // Read once now, so a list that cannot be used ends the station before a phone is touched;
    // it is loaded for the job once the phones are ready.
    auto scratch = std::make_unique<CCallforgeDoc>();
    if (const char* failure = ImportNumbers(*scratch, listPath)) {
      BadInput("the list " + options.List + ": " + failure + " (" +
               (::access(listPath.c_str(), R_OK) != 0 ? std::strerror(errno) : "read error") + ")");
      return ExitBadInput;
    }
    if (scratch->OutCount == 0) {
      BadInput("the list " + options.List + " holds no number");
      return ExitBadInput;
    }
  }

  // The fleet is tried once before any phone is touched: one clear message when it cannot be
  // joined. From then on every database step runs on the fleet's own thread.
  std::string fleetWhere;
  if (!options.Fleet.empty() && (!listPath.empty() || options.Campaign)) {
    fleet::FleetStore probe;
    if (!probe.Open(options.Fleet)) {
      BadInput("cannot join the fleet: " + probe.Message());
      return ExitNoFleet;
    }
    fleetWhere = probe.Describe();
    if (options.Campaign && !probe.FindCampaign(options.Campaign)) {
      if (!probe.Connected() || !probe.Message().empty()) {
        BadInput("cannot join the fleet: " + probe.Message());
        return ExitNoFleet;
      }
      BadInput("the fleet holds no campaign " + std::to_string(options.Campaign));
      return ExitBadInput;
    }
  }

  int wakeRead = -1;
  if (!InstallSignals(wakeRead)) {
    BadInput(std::string("cannot set up signals: ") + std::strerror(errno));
    return ExitFailed;
  }
  Station station(options, output, *doc, wakeRead);
  if (!options.Fleet.empty()) station.UseFleet(std::move(campaignList), fleetWhere);
  return station.Run(listPath, promptPath, promptBytes);
}

}  // namespace callforge
