// The real callforge-station in a child process, on phones simulated by callforge-phonesim on
// pseudo-terminals: what it writes is held against what the phones did (the tool's truth
// file). Limits are short, so each job takes seconds of real time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/small_disk.h"
#include "platform/folder_lock.h"
#include "station/station_options.h"
#include "station_process.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using phonesim::TruthRecord;

constexpr char kSucceeded[] = "呼叫成功";
constexpr char kNoAnswer[] = "无应答";
constexpr char kFailed[] = "呼叫失败";

// Outcome of a call by what the simulated phone saw happen.
std::string ResultOf(const TruthRecord& call) {
  if (call.Number("connect_ms") >= 0) return kSucceeded;
  if (call.Number("ring_ms") >= 0) return kNoAnswer;
  return kFailed;
}

// The samples of a recording after its 44-byte header, whose sizes must match the file.
std::string WaveData(const std::string& path) {
  const std::string wav = ReadWholeFile(path);
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(36, 4, "data") != 0) {
    ADD_FAILURE() << path << " is no WAV file";
    return {};
  }
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(wav[at + i]);
    return v;
  };
  EXPECT_EQ(u32(4), wav.size() - 8) << path;
  EXPECT_EQ(u32(40), wav.size() - 44) << path;
  return wav.substr(44);
}

std::string Audio(const TruthRecord& call) {
  const std::vector<uint8_t> bytes = call.Bytes("audio");
  return std::string(bytes.begin(), bytes.end());
}

std::vector<json> OfEvent(const std::vector<json>& events, const std::string& kind) {
  std::vector<json> out;
  for (const json& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

// How often each number was dialled, by the phones' account.
std::map<std::string, int> DialCounts(const std::vector<TruthRecord>& truth) {
  std::map<std::string, int> counts;
  for (const TruthRecord& call : OfKind(truth, "call"))
    if (call.Text("dir") == "out") ++counts[call.Text("number")];
  return counts;
}

class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    comDir = work / "com";
    WriteWholeFile(work / "devcfg.txt", ShortSettings());
  }

  std::string WriteNumbers(const std::vector<std::string>& numbers) {
    std::string text;
    for (const auto& n : numbers) text += n + "\n";
    WriteWholeFile(work / "numbers.txt", text);
    return work / "numbers.txt";
  }

  std::unique_ptr<StationRun> Start(std::vector<std::string> args, const std::string& outDir = "",
                                    const std::string& pipeTo = "") {
    args.insert(args.begin(), {"--dir", work.Path()});
    return std::make_unique<StationRun>(args, comDir, outDir.empty() ? out.Path() : outDir, pipeTo);
  }

  // Settled outbound calls of a run, by number.
  static std::map<std::string, json> CallsOf(const std::vector<json>& events) {
    std::map<std::string, json> calls;
    for (const json& e : OfEvent(events, "call"))
      if (e["direction"] == "out") {
        EXPECT_TRUE(calls.emplace(e["number"].get<std::string>(), e).second)
            << e["number"] << " settled twice";
      }
    return calls;
  }

  ScratchDir work;
  ScratchDir out;  // the station's output, apart from its working folder
  std::string comDir;
};

TEST_F(Station, AWholeJobMatchesWhatThePhonesDid) {
  // COM5 is held by another program: the first three ready phones are on COM3, COM4 and COM7.
  // A caller rings COM7 ten seconds in (or once it is free).
  const std::map<std::string, std::string> plans = {
      {"13800000001", "answer,setup=2500,ring=1,talk=4,keys=1@3"},
      {"13800000002", "no-answer,setup=2500"},
      {"13800000003", "no-carrier,setup=2500,ring=1"},
      {"13800000004", "answer,setup=2500,ring=1,talk=3"},
      {"13800000005", "unreachable"},
      {"13800000006", "answer,setup=2500,ring=1,talk=5,keys=9@3"},
      {"13800000007", "answer,setup=2500,ring=1,talk=3"},
  };
  std::vector<std::string> simArgs{"--ports",    "3,4,7",
                                   "--held",     "5",
                                   "--plan",     "answer,setup=2500,ring=1,talk=3",
                                   "--incoming", "7:10:13912345678:ring=15,talk=3"};
  std::vector<std::string> numbers;
  for (const auto& [number, plan] : plans) {
    simArgs.insert(simArgs.end(), {"--number", number + "=" + plan});
    numbers.push_back(number);
  }
  PhoneSim phones(simArgs, comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3, 4, 5, 7}, 10000));
  const std::string prompt = MakeWave(8000, 1, 16, 1200);
  WriteWholeFile(work / "prompt.wav", prompt);
  WriteNumbers(numbers);

  auto run = Start({"--list", "numbers.txt", "--prompt", "prompt.wav", "--json"});
  ASSERT_EQ(run->Wait(120000), ExitJobDone) << run->Err();
  const std::vector<json> events = run->Events();
  const std::vector<TruthRecord> truth = phones.Truth();

  std::map<unsigned, std::string> phoneStatus;
  for (const json& e : OfEvent(events, "phone"))
    phoneStatus[e["port"].get<unsigned>()] = e["status"].get<std::string>();
  EXPECT_EQ(phoneStatus, (std::map<unsigned, std::string>{
                             {3, "准备好"}, {4, "准备好"}, {5, "被占用"}, {7, "准备好"}}));
  std::set<unsigned> stored;
  for (const json& e : OfEvent(events, "upload")) {
    EXPECT_EQ(e["result"], "上传成功") << e;
    stored.insert(e["port"].get<unsigned>());
  }
  EXPECT_EQ(stored, (std::set<unsigned>{3, 4, 7}));
  for (const TruthRecord& upload : OfKind(truth, "upload")) {
    const std::vector<uint8_t> bytes = upload.Bytes("bytes");
    EXPECT_EQ(upload.Number("announced"), static_cast<int64_t>(prompt.size()));
    ASSERT_GE(bytes.size(), prompt.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + prompt.size()), prompt);
  }

  // Every number dialled once; its line tells what the phone saw: outcome, keys, and for a
  // connected call a recording of exactly the audio the phone streamed.
  const std::map<std::string, json> calls = CallsOf(events);
  std::map<std::string, TruthRecord> dialled;
  for (const TruthRecord& call : OfKind(truth, "call"))
    if (call.Text("dir") == "out") {
      EXPECT_TRUE(dialled.emplace(call.Text("number"), call).second) << call.Text("number");
    }
  ASSERT_EQ(dialled.size(), numbers.size());
  ASSERT_EQ(calls.size(), numbers.size());
  std::map<std::string, int> outcomes;
  for (const auto& [number, call] : dialled) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(calls.count(number));
    const json& line = calls.at(number);
    EXPECT_EQ(line["status"], ResultOf(call));
    ++outcomes[ResultOf(call)];
    EXPECT_EQ(line["keys"], call.Text("keys"));
    EXPECT_EQ(line["port"], call.Number("port"));
    EXPECT_FALSE(line["time"].get<std::string>().empty());
    const std::string recording = line["recording"];
    if (ResultOf(call) == kSucceeded) {
      ASSERT_FALSE(recording.empty());
      EXPECT_EQ(recording.rfind("CallOut_" + number + "_", 0), 0u) << recording;
      EXPECT_GE(line["talk_seconds"].get<int>(), 1);
      EXPECT_EQ(WaveData(work / recording), Audio(call)) << "the recording differs";
    } else {
      EXPECT_EQ(recording, "");
    }
  }

  // The incoming call was answered and recorded.
  std::vector<TruthRecord> incoming;
  for (const TruthRecord& call : OfKind(truth, "call"))
    if (call.Text("dir") == "in") incoming.push_back(call);
  ASSERT_EQ(incoming.size(), 1u);
  std::vector<json> in;
  for (const json& e : OfEvent(events, "call"))
    if (e["direction"] == "in") in.push_back(e);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["status"], "已接听");
  EXPECT_EQ(in[0]["port"], 7);
  ASSERT_FALSE(in[0]["recording"].get<std::string>().empty());
  EXPECT_EQ(WaveData(work / in[0]["recording"].get<std::string>()), Audio(incoming[0]));

  // What a script relies on: the format's version first, a time on every event, a dial event
  // for every dial the phones saw, and the job's states in English from "running" on.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["event"], "start");
  EXPECT_EQ(events[0]["format"], 2);
  for (const json& e : events)
    EXPECT_EQ(e.value("time", "").size(), std::string("2026-12-16T09:05:07.000+08:00").size()) << e;
  std::map<std::string, int> dialEvents;
  for (const json& e : OfEvent(events, "dial")) ++dialEvents[e["number"].get<std::string>()];
  EXPECT_EQ(dialEvents, DialCounts(truth));
  for (const json& call : OfEvent(events, "call")) {
    if (call["direction"] != "out") continue;
    // The dial is told before its call settles.
    size_t dialAt = events.size(), callAt = 0;
    for (size_t k = 0; k < events.size(); ++k) {
      if (events[k] == call) callAt = k;
      if (events[k]["event"] == "dial" && events[k]["number"] == call["number"] && dialAt > k)
        dialAt = k;
    }
    EXPECT_LT(dialAt, callAt) << call;
  }
  const std::vector<json> states = OfEvent(events, "state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front()["state"], "running");
  EXPECT_EQ(states.front()["label"], "任务: 运行中");
  EXPECT_EQ(states.back()["state"], "done");
  const std::vector<json> jobs = OfEvent(events, "job");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_GT(jobs[0]["job"].get<int64_t>(), 0);

  const std::vector<json> summary = OfEvent(events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["result"], "done");
  EXPECT_EQ(summary[0]["state"], "done");
  EXPECT_EQ(summary[0]["numbers"], numbers.size());
  EXPECT_EQ(summary[0]["succeeded"], outcomes[kSucceeded]);
  EXPECT_EQ(summary[0]["failed"], outcomes[kFailed]);
  EXPECT_EQ(summary[0]["no_answer"], outcomes[kNoAnswer]);
  EXPECT_EQ(summary[0]["not_called"], 0);
  EXPECT_EQ(summary[0]["incoming_answered"], 1);
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_TRUE(fs::exists(work / "callforge.db"));
}

// Bad options and inputs: one clear line on standard error, exit status 2, no event, and
// nothing touched in the folder: no journal made, no phone opened.
TEST_F(Station, BadOptionsAndInputsEndWithOneLineAndStatus2) {
  PhoneSim phones({"--ports", "3"}, comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3}, 10000));
  WriteNumbers({"13800000001"});
  WriteWholeFile(work / "empty.txt", "");
  WriteWholeFile(work / "big.wav", MakeWave(8000, 1, 16, 250000));
  WriteWholeFile(work / "stereo.wav", MakeWave(8000, 2, 16, 800));
  WriteWholeFile(work / "loud.wav", MakeWave(44100, 1, 16, 800));
  fs::create_directory(work / "folder.txt");
  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {{"--list", "numbers.txt", "--colour"}, "unknown option \"--colour\""},
      {{"--list", "numbers.txt", "--resume", "--new"}, "exclude each other"},
      {{"--list", "numbers.txt", "--ports", "3,300"}, "--ports wants COM numbers"},
      {{"--list", "missing.txt"}, "the list missing.txt: 读取文件失败! (No such file"},
      {{"--list", "folder.txt"}, "the list folder.txt: 读取文件失败!"},
      {{"--list", "empty.txt"}, "the list empty.txt holds no number"},
      {{"--list", "numbers.txt", "--prompt", "none.wav"}, "none.wav cannot be read"},
      {{"--list", "numbers.txt", "--prompt", "big.wav"}, "has 500044 bytes"},
      {{"--list", "numbers.txt", "--prompt", "stereo.wav"}, "2 channels"},
      {{"--list", "numbers.txt", "--prompt", "loud.wav"}, "44100 Hz"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += a + " ";
    SCOPED_TRACE(line);
    auto run = Start(c.Args);
    EXPECT_EQ(run->Wait(20000), ExitBadInput);
    const std::string err = run->Err();
    EXPECT_NE(err.find(c.Says), std::string::npos) << err;
    EXPECT_EQ(err.rfind("callforge-station: ", 0), 0u) << err;
    EXPECT_EQ(run->Out(), "");
    EXPECT_FALSE(fs::exists(work / "callforge.db"));
  }
  // With --json a script gets the failure on standard output too, as the last of its events.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list", "missing.txt", "--json"},
        std::vector<std::string>{"--json", "--colour"}}) {
    SCOPED_TRACE(args[1]);
    auto run = Start(args);
    EXPECT_EQ(run->Wait(20000), ExitBadInput);
    const std::vector<json> events = run->Events();
    ASSERT_FALSE(events.empty()) << run->Err();
    EXPECT_EQ(events.front()["format"], 2);
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_EQ(events.back()["exit"], ExitBadInput);
    EXPECT_EQ(events.back()["state"], "bad_input");
    EXPECT_FALSE(events.back()["text"].get<std::string>().empty());
  }
  auto noFolder = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", work / "nowhere", "--list", "numbers.txt"}, comDir,
      out.Path());
  EXPECT_EQ(noFolder->Wait(20000), ExitBadInput);
  EXPECT_NE(noFolder->Err().find("cannot work in " + (work / "nowhere")), std::string::npos)
      << noFolder->Err();
  // The phone was never spoken to.
  for (const TruthRecord& phone : OfKind(phones.Truth(), "phone"))
    EXPECT_EQ(phone.Number("calls"), 0);
}

TEST_F(Station, NoPhoneReadyEndsWithStatus3) {
  // COM3 answers nothing, COM5 is held by another program; the settings file cannot be read.
  PhoneSim phones({"--ports", "3", "--held", "5", "--fault", "3:silent"}, comDir,
                  work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3, 5}, 10000));
  WriteNumbers({"13800000001"});
  fs::remove(work / "devcfg.txt");
  fs::create_directory(work / "devcfg.txt");
  auto run = Start({"--list", "numbers.txt"});
  EXPECT_EQ(run->Wait(60000), ExitNoPhone) << run->Err();
  const std::string lines = run->Out();
  EXPECT_NE(lines.find("phone COM3 不可用\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("phone COM5 被占用\n"), std::string::npos) << lines;
  const std::string err = run->Err();
  EXPECT_NE(err.find("devcfg.txt cannot be read (not a file): the default settings apply"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("no phone is ready"), std::string::npos) << err;
  // The program that holds COM5 is named, as the window names it (by the kernel's name of the
  // process, cut to 15 bytes).
  EXPECT_NE(err.find("被 callforge-phone (pid "), std::string::npos) << err;

  // No port at all.
  ScratchDir none;
  auto empty = std::make_unique<StationRun>(
      std::vector<std::string>{"--dir", work.Path(), "--list", "numbers.txt", "--json"},
      none.Path(), out.Path());
  EXPECT_EQ(empty->Wait(30000), ExitNoPhone) << empty->Err();
  const std::vector<json> events = empty->Events();
  EXPECT_TRUE(OfEvent(events, "phone").empty());
  ASSERT_FALSE(OfEvent(events, "error").empty());
  const json error = OfEvent(events, "error").back();
  EXPECT_NE(error["text"].get<std::string>().find("no phone is ready"), std::string::npos);
  EXPECT_EQ(error["exit"], ExitNoPhone);
  EXPECT_EQ(error["state"], "no_phone");
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_TRUE(OfEvent(events, "state").empty()) << "no job, no job state";
}

// On a terminal the status line is drawn below the event lines and, when the terminal gets
// narrower, taken away whole and drawn again to fit; a dumb terminal gets no status line.
TEST_F(Station, TheStatusLineFollowsTheTerminal) {
  // A phone that answers nothing keeps the check going for seconds.
  PhoneSim phones({"--ports", "3", "--fault", "3:silent"}, comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3}, 10000));
  WriteNumbers({"13800000001"});
  const std::vector<std::string> args{"--dir", work.Path(), "--list", "numbers.txt"};
  const std::string status = "checking the phones...";
  {
    StationOnTerminal run(args, comDir, out.Path(), "xterm", 80);
    bool drawn = false;
    for (int waited = 0; !drawn && waited < 20000; waited += 50) {
      drawn = run.Screen().find("\r\033[K" + status) != std::string::npos;
      if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(drawn) << run.Screen() << run.Err();
    // Ten columns: the line took three rows; they are cleared from the first, and the line is
    // drawn again in nine columns.
    run.Resize(10);
    EXPECT_EQ(run.Wait(60000), ExitNoPhone) << run.Err();
    const std::string screen = run.Screen();
    EXPECT_NE(screen.find("\r\033[2A\033[J\r\033[K" + status.substr(0, 9)), std::string::npos)
        << screen;
  }
  StationOnTerminal dumb(args, comDir, out.Path(), "dumb", 80);
  EXPECT_EQ(dumb.Wait(60000), ExitNoPhone) << dumb.Err();
  const std::string screen = dumb.Screen();
  EXPECT_NE(screen.find("phone COM3 不可用\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\033'), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\r'), std::string::npos) << screen;
}

// Started with standard output closed, the station's first files would take its descriptor:
// the events must go nowhere rather than into the folder lock or the journal.
TEST_F(Station, AClosedStandardOutputAtTheStartWritesNothingIntoTheFolder) {
  PhoneSim phones({"--ports", "3"}, comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3}, 10000));
  WriteNumbers({"13800000001"});
  auto run = Start({"--list", "numbers.txt", "--json"}, "", "closed");
  EXPECT_EQ(run->Wait(60000), ExitJobDone) << run->Err();
  for (const auto& entry : fs::directory_iterator(work.Path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = ReadWholeFile(entry.path().string());
    EXPECT_EQ(bytes.find("\"event\""), std::string::npos) << entry.path();
  }
}

// The only phone has no network: it refuses a number, says so when asked and is taken out, the
// job stops by itself, and the station ends with status 3, the numbers kept for the next run.
TEST_F(Station, APhoneWithoutNetworkEndsWithStatus3) {
  PhoneSim phones({"--ports", "3", "--fault", "3:no-network"}, comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3}, 10000));
  WriteNumbers({"13800000001", "13800000002", "13800000003", "13800000004"});
  auto run = Start({"--list", "numbers.txt"});
  EXPECT_EQ(run->Wait(120000), ExitNoPhone) << run->Err();
  const std::string err = run->Err();
  EXPECT_NE(err.find("话机没有网络, 已停止使用!"), std::string::npos) << err;
  for (const TruthRecord& phone : OfKind(phones.Truth(), "phone"))
    EXPECT_EQ(phone.Number("calls"), 0);
}

// Four numbers the network bars at the head of the list: each ends "呼叫失败" after three
// refusals, no phone is taken out, every good number behind them is called, and the job is done.
TEST_F(Station, BarredNumbersAtTheHeadOfTheListTakeNoPhoneOut) {
  std::vector<std::string> args = {"--ports", "3,4,5", "--plan", "answer,setup=300,ring=1,talk=1"};
  std::vector<std::string> numbers;
  for (int i = 1; i <= 4; ++i) {
    numbers.push_back("1390000000" + std::to_string(i));
    args.insert(args.end(),
                {"--number", numbers.back() + (i % 2 ? "=refused" : "=refused,cme=257")});
  }
  for (int i = 1; i <= 4; ++i) numbers.push_back("1380000000" + std::to_string(i));
  PhoneSim phones(args, comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3, 4, 5}, 10000));
  WriteNumbers(numbers);
  auto run = Start({"--list", "numbers.txt", "--json"});
  ASSERT_EQ(run->Wait(180000), ExitJobDone) << run->Err();
  const std::map<std::string, json> calls = CallsOf(run->Events());
  for (size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_TRUE(calls.count(numbers[i])) << numbers[i];
    EXPECT_EQ(calls.at(numbers[i])["status"], i < 4 ? kFailed : kSucceeded) << numbers[i];
  }
  EXPECT_EQ(run->Err().find("已停止使用"), std::string::npos) << run->Err();
  std::map<std::string, int> placed;
  for (const TruthRecord& call : OfKind(phones.Truth(), "call"))
    if (call.Number("connect_ms") >= 0) ++placed[call.Text("number")];
  for (size_t i = 4; i < numbers.size(); ++i) EXPECT_EQ(placed[numbers[i]], 1) << numbers[i];
}

// A station killed in the middle of a call leaves the call up on the phone. The next run hangs
// it up before the phone's first dial, and its own numbers are called as usual.
TEST_F(Station, ACallLeftUpByADeadRunIsClearedByTheNextOne) {
  WriteWholeFile(work / "devcfg.txt", ShortSettings(3600));
  PhoneSim phones({"--ports", "3", "--plan", "answer,setup=300,ring=1,talk=1", "--number",
                   "13800000041=answer,setup=300,ring=1,talk=forever"},
                  comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3}, 10000));
  WriteNumbers({"13800000041"});
  auto first = Start({"--list", "numbers.txt"});
  bool connected = false;
  for (int waited = 0; !connected && waited < 60000; waited += 100) {
    for (const TruthRecord& call : OfKind(phones.Truth(), "call"))
      connected = connected || (call.Text("end") == "active" && call.Number("connect_ms") >= 0);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(connected) << first->Err();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(10000), -1);

  WriteNumbers({"13800000042", "13800000043"});
  auto next = Start({"--list", "numbers.txt", "--json"});
  ASSERT_EQ(next->Wait(120000), ExitJobDone) << next->Err();
  const std::map<std::string, json> calls = CallsOf(next->Events());
  for (const char* number : {"13800000042", "13800000043"}) {
    ASSERT_TRUE(calls.count(number)) << number;
    EXPECT_EQ(calls.at(number)["status"], kSucceeded) << number;
  }
  const std::vector<TruthRecord> truth = OfKind(phones.Truth(), "call");
  ASSERT_EQ(truth.size(), 3u);
  EXPECT_EQ(truth[0].Text("number"), "13800000041");
  EXPECT_EQ(truth[0].Text("end"), "local-hangup") << "hung up by the next run";
}

TEST_F(Station, AFolderHeldByAnotherProgramEndsWithStatus5) {
  WriteNumbers({"13800000001"});
  FolderLock other;
  ASSERT_EQ(other.Take(work.Path()), FolderLockResult::Taken);
  auto run = Start({"--list", "numbers.txt"});
  EXPECT_EQ(run->Wait(20000), ExitFolderHeld);
  EXPECT_NE(run->Err().find(FolderHeldText(work.Path())), std::string::npos) << run->Err();
  EXPECT_FALSE(fs::exists(work / "callforge.db"));
}

// A job of eight numbers on COM3 and COM7 (COM4 is there but not named), stopped while calls
// are in progress; then taken up again. The phones hold the count of every dial.
class StationStop : public Station {
 protected:
  void SetUp() override {
    Station::SetUp();
    for (int i = 1; i <= 8; ++i) numbers.push_back("1380000002" + std::to_string(i));
    WriteNumbers(numbers);
    phones = std::make_unique<PhoneSim>(
        std::vector<std::string>{"--ports", "3,4,7", "--plan", "answer,setup=2500,ring=1,talk=3"},
        comDir, work / "truth.txt");
    ASSERT_TRUE(phones->WaitReady({3, 4, 7}, 10000));
  }

  // Starts the first run (its output through pipeTo when given) and waits until a call has
  // settled and another one has been dialled and not answered yet.
  std::unique_ptr<StationRun> StartAndRunUntilMidJob(const std::string& pipeTo = "") {
    auto run = Start({"--ports", "3,7", "--list", "numbers.txt", "--json"}, first.Path(), pipeTo);
    EXPECT_TRUE(run->WaitForEvent([](const json& e) { return e["event"] == "call"; }, 60000))
        << run->Err();
    bool midCall = false;
    for (int waited = 0; !midCall && waited < 20000; waited += 100) {
      // A call the phone still has under way and the station has not settled: dialled a moment
      // ago, it lasts seconds more, time enough for the signal to find it in progress.
      const std::map<std::string, json> settled = CallsOf(run->Events());
      for (const TruthRecord& call : OfKind(phones->Truth(), "call"))
        midCall = midCall || (call.Text("end") == "active" && call.Number("connect_ms") < 0 &&
                              !settled.count(call.Text("number")));
      if (!midCall) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(midCall) << "no call in progress";
    EXPECT_TRUE(run->Running());
    return run;
  }

  // Numbers the phones dialled that are not among settled.
  std::set<std::string> InProgress(const std::map<std::string, json>& settled) {
    std::set<std::string> out;
    for (const auto& [number, count] : DialCounts(phones->Truth()))
      if (!settled.count(number)) out.insert(number);
    return out;
  }

  // Once the station has ended, the phones hold no call of it.
  void ExpectNoCallUp() {
    for (const TruthRecord& call : OfKind(phones->Truth(), "call"))
      EXPECT_NE(call.Text("end"), "active") << call.Text("number") << " is still up";
  }

  // The next run takes the job up again and dials only what was never dialled.
  void ExpectTheNextRunDialsEachNumberOnce() {
    auto again = Start({"--ports", "3,7", "--list", "numbers.txt"});
    ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
    std::map<std::string, int> once;
    for (const auto& n : numbers) once[n] = 1;
    EXPECT_EQ(DialCounts(phones->Truth()), once);
  }

  std::vector<std::string> numbers;
  std::unique_ptr<PhoneSim> phones;
  ScratchDir first;  // the first run's output
};

TEST_F(StationStop, SighupStopsTheJobAsSigtermDoes) {
  auto run = StartAndRunUntilMidJob();
  run->Signal(SIGHUP);
  ASSERT_EQ(run->Wait(60000), ExitStopped) << "killed by signal " << run->TermSignal();
  ExpectNoCallUp();
  const std::vector<json> events = run->Events();
  EXPECT_EQ(InProgress(CallsOf(events)), std::set<std::string>{});
  ASSERT_EQ(OfEvent(events, "summary").size(), 1u);
  EXPECT_EQ(OfEvent(events, "summary")[0]["result"], "stopped");
  // The stopping state comes after running, never a stopped one before it.
  const std::vector<json> states = OfEvent(events, "state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front()["state"], "running");
}

// "| tee run.log" and Ctrl-C: the tee goes at once, so the station's writes find no reader.
// It stops the job as a stop does and is not killed.
TEST_F(StationStop, CtrlCOnAPipelineIntoTeeStopsTheJobCleanly) {
  auto run = StartAndRunUntilMidJob("tee " + (first / "tee.log"));
  run->SignalGroup(SIGINT);
  ASSERT_EQ(run->Wait(60000), ExitStopped) << run->Err();
  ExpectNoCallUp();
  EXPECT_NE(run->Err().find("summary stopped"), std::string::npos) << run->Err();
  ExpectTheNextRunDialsEachNumberOnce();
}

// "| head -n 5": the reader goes after the first call's line. The station stops the job (calls
// in progress hung up, numbers not dialled kept) and says so on standard error.
TEST_F(StationStop, AReaderThatGoesStopsTheJob) {
  auto run = Start({"--ports", "3,7", "--list", "numbers.txt"}, first.Path(), "head -n 5");
  ASSERT_EQ(run->Wait(120000), ExitStopped) << run->Err();
  ExpectNoCallUp();
  const std::string err = run->Err();
  EXPECT_NE(err.find("standard output is closed"), std::string::npos) << err;
  EXPECT_NE(err.find("summary stopped"), std::string::npos) << err;
  const std::string lines = run->Out();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
  ASSERT_LT(DialCounts(phones->Truth()).size(), numbers.size()) << "the job ended first";
  ExpectTheNextRunDialsEachNumberOnce();
}

TEST_F(StationStop, SigtermSettlesTheCallsInProgressAndTheNextRunDialsEachNumberOnce) {
  auto run = StartAndRunUntilMidJob();
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(60000), ExitStopped) << run->Err();
  const std::vector<json> events = run->Events();
  const std::map<std::string, json> settled = CallsOf(events);
  // Every dial has its line: the stop settled the calls in progress.
  EXPECT_EQ(InProgress(settled), std::set<std::string>{});
  const std::map<std::string, int> dialled = DialCounts(phones->Truth());
  EXPECT_EQ(dialled.size(), settled.size());
  ASSERT_LT(settled.size(), numbers.size()) << "the job ended before the signal";
  const json summary = OfEvent(events, "summary").at(0);
  EXPECT_EQ(summary["result"], "stopped");
  EXPECT_EQ(summary["not_called"], numbers.size() - settled.size());
  EXPECT_NE(run->Err().find("stopping"), std::string::npos) << run->Err();

  // With neither --resume nor --new the job is taken up again, and says so.
  auto again = Start({"--ports", "3,7", "--list", "numbers.txt"});
  ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
  const std::string lines = again->Out();
  EXPECT_NE(lines.find("resumed: " + std::to_string(settled.size()) + " numbers settled before"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("summary done: 8 numbers"), std::string::npos) << lines;
  const std::vector<TruthRecord> truth = phones->Truth();
  std::map<std::string, int> once;
  for (const auto& n : numbers) once[n] = 1;
  EXPECT_EQ(DialCounts(truth), once);
  for (const TruthRecord& call : OfKind(truth, "call"))
    EXPECT_NE(call.Number("port"), 4) << "COM4 was not named";
}

TEST_F(StationStop, NewStartsTheListAfreshDespiteAnUnfinishedJob) {
  auto run = StartAndRunUntilMidJob();
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(60000), ExitStopped) << run->Err();
  const std::map<std::string, int> before = DialCounts(phones->Truth());
  ASSERT_LT(before.size(), numbers.size());

  auto again = Start({"--ports", "3,7", "--list", "numbers.txt", "--new", "--json"});
  ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
  const std::vector<json> jobs = OfEvent(again->Events(), "job");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["resumed"], false);
  std::map<std::string, int> expected;
  for (const auto& n : numbers) expected[n] = before.count(n) ? 2 : 1;
  EXPECT_EQ(DialCounts(phones->Truth()), expected);
}

TEST_F(StationStop, ASecondSignalEndsTheStationAtOnce) {
  auto run = StartAndRunUntilMidJob();
  run->Signal(SIGINT);
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(10000), ExitStopped) << run->Err();
  const std::vector<json> events = run->Events();
  EXPECT_TRUE(OfEvent(events, "summary").empty()) << "the stop was waited for";
  EXPECT_FALSE(InProgress(CallsOf(events)).empty()) << "the calls in progress were settled";
}

TEST_F(StationStop, AfterSigkillTheNextRunDialsAgainOnlyTheCallsInProgress) {
  auto run = StartAndRunUntilMidJob();
  run->Signal(SIGKILL);
  ASSERT_EQ(run->Wait(10000), -1);
  ASSERT_EQ(run->TermSignal(), SIGKILL);
  const std::map<std::string, json> settled = CallsOf(run->Events());
  const std::set<std::string> cut = InProgress(settled);
  ASSERT_FALSE(cut.empty()) << "no call was in progress at the kill";
  // The phones finish the calls the dead station left.
  for (int waited = 0; waited < 20000; waited += 200) {
    bool active = false;
    for (const TruthRecord& call : OfKind(phones->Truth(), "call"))
      active = active || call.Text("end") == "active";
    if (!active) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  auto again = Start({"--ports", "3,7", "--list", "numbers.txt", "--resume", "--json"});
  ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
  std::map<std::string, int> expected;
  for (const auto& n : numbers) expected[n] = cut.count(n) ? 2 : 1;
  EXPECT_EQ(DialCounts(phones->Truth()), expected);
  // A recording cut off by the kill was completed when the next run started.
  for (const auto& entry : fs::directory_iterator(work.Path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

// The working folder on a small disk of its own, which the test fills or turns read-only under
// the station. Eight numbers on two phones; the phones' truth is kept elsewhere.
class StationJournal : public Station {
 protected:
  void SetUp() override {
    Station::SetUp();
    MOUNT_SMALL_DISK_OR_SKIP(disk, 4 * 1024 * 1024);
    WriteWholeFile(disk.Path("devcfg.txt"), ShortSettings());
    std::string text;
    for (int i = 1; i <= 8; ++i) {
      numbers.push_back("1380000003" + std::to_string(i));
      text += numbers.back() + "\n";
    }
    WriteWholeFile(disk.Path("numbers.txt"), text);
    phones = std::make_unique<PhoneSim>(
        std::vector<std::string>{"--ports", "3,4", "--plan", "answer,setup=2500,ring=1,talk=3"},
        comDir, work / "truth.txt");
    ASSERT_TRUE(phones->WaitReady({3, 4}, 10000));
  }

  std::unique_ptr<StationRun> StartIn(std::vector<std::string> args, const ScratchDir& output) {
    args.insert(args.begin(), {"--dir", disk.Dir(), "--list", "numbers.txt"});
    return std::make_unique<StationRun>(args, comDir, output.Path());
  }

  SmallDisk disk;
  std::vector<std::string> numbers;
  std::unique_ptr<PhoneSim> phones;
  ScratchDir first, second, third;
};

// A job stopped half-way, then its folder turns read-only: the next run reads what was settled
// and shows it, but as nothing could be recorded it dials nothing and ends with status 7. Once
// the folder can be written again the job goes on, and every number has been dialled once.
TEST_F(StationJournal, AReadOnlyFolderShowsWhatWasSettledAndDialsNothing) {
  auto run = StartIn({"--json"}, first);
  ASSERT_TRUE(run->WaitForEvent([](const json& e) { return e["event"] == "call"; }, 60000))
      << run->Err();
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(60000), ExitStopped) << run->Err();
  const std::map<std::string, json> settled = CallsOf(run->Events());
  const std::map<std::string, int> before = DialCounts(phones->Truth());
  ASSERT_LT(settled.size(), numbers.size()) << "the job ended before the signal";
  ASSERT_EQ(before.size(), settled.size());
  disk.MakeReadOnly();

  auto refused = StartIn({"--json"}, second);
  ASSERT_EQ(refused->Wait(60000), ExitJournalFailed) << refused->Err();
  EXPECT_EQ(DialCounts(phones->Truth()), before) << "numbers were dialled that cannot be recorded";
  const std::vector<json> events = refused->Events();
  EXPECT_TRUE(OfEvent(events, "phone").empty()) << "the phones were checked for nothing";
  const std::vector<json> summary = OfEvent(events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["result"], "journal failed");
  EXPECT_EQ(summary[0]["numbers"], numbers.size());
  EXPECT_EQ(summary[0]["not_called"], numbers.size() - settled.size())
      << "the settled numbers were not read";
  const std::string err = refused->Err();
  EXPECT_NE(err.find("callforge.db cannot record results"), std::string::npos) << err;
  EXPECT_NE(err.find(std::to_string(settled.size()) + " of " + std::to_string(numbers.size()) +
                     " numbers settled"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  disk.MakeWritable();
  auto again = StartIn({"--resume"}, third);
  ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
  std::map<std::string, int> once;
  for (const auto& n : numbers) once[n] = 1;
  EXPECT_EQ(DialCounts(phones->Truth()), once);
}

// The disk fills during the job: the station stops it (the calls in progress end and are hung up)
// and ends with status 7. With room again, the next run dials none of the numbers that were
// settled before the disk filled.
TEST_F(StationJournal, AFullDiskStopsTheJobAndTheNextRunDialsNothingSettledAgain) {
  auto run = StartIn({"--json"}, first);
  ASSERT_TRUE(run->WaitForEvent([](const json& e) { return e["event"] == "call"; }, 60000))
      << run->Err();
  const std::map<std::string, json> settledBefore = CallsOf(run->Events());
  disk.Fill(0);
  ASSERT_EQ(run->Wait(60000), ExitJournalFailed) << run->Err();
  const std::vector<json> events = run->Events();
  const std::map<std::string, json> settled = CallsOf(events);
  const std::map<std::string, int> dialled = DialCounts(phones->Truth());
  EXPECT_EQ(dialled.size(), settled.size()) << "a call was left without its result";
  EXPECT_LT(dialled.size(), numbers.size()) << "the job went on without its journal";
  for (const TruthRecord& call : OfKind(phones->Truth(), "call"))
    EXPECT_NE(call.Text("end"), "active") << call.Text("number") << " was left up";
  const std::vector<json> summary = OfEvent(events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["result"], "journal failed");
  EXPECT_NE(run->Err().find("callforge.db cannot record results"), std::string::npos) << run->Err();

  std::remove(disk.Path("filler").c_str());
  auto again = StartIn({"--resume"}, second);
  ASSERT_EQ(again->Wait(120000), ExitJobDone) << again->Err();
  const std::map<std::string, int> after = DialCounts(phones->Truth());
  for (const auto& n : numbers) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(after.count(n)) << "never dialled";
    if (settledBefore.count(n) || !dialled.count(n)) {
      EXPECT_EQ(after.at(n), 1);
    }
  }
}

}  // namespace
}  // namespace callforge::test

namespace callforge::test {
namespace {

// Every SIM at its day's cap: the job waits and says until when (the next day), and ends on a
// stop as any job does; no SIM dials over its cap. A bad value in the settings file is told in
// one message and the rest of the file holds.
TEST_F(Station, WhenEverySimIsCappedTheJobWaitsAndSaysUntilWhen) {
  PhoneSim phones({"--ports", "3,4", "--plan", "answer,setup=500,ring=1,talk=1"}, comDir,
                  work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3, 4}, 10000));
  WriteWholeFile(work / "callforge.toml", "[sim_limits]\ncalls_per_day = 2\ncalls_per_hour = -1\n");
  WriteNumbers({"13800000001", "13800000002", "13800000003", "13800000004", "13800000005",
                "13800000006", "13800000007"});
  auto run = Start({"--list", "numbers.txt", "--json"});
  ASSERT_TRUE(run->WaitForEvent(
      [](const json& e) { return e.value("event", "") == "sims_waiting" && !e["until"].is_null(); },
      120000))
      << run->Err();
  const std::vector<json> waits = OfEvent(run->Events(), "sims_waiting");
  ASSERT_FALSE(waits.empty());
  const std::string until = waits.back()["until"].get<std::string>();
  EXPECT_NE(until.find("T00:00:00"), std::string::npos) << until << ": the next day's start";
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(60000), ExitStopped) << run->Err();
  const std::string err = run->Err();
  EXPECT_NE(err.find("所有话机的 SIM 卡已达限额或在休息, 任务等待至 "), std::string::npos) << err;
  EXPECT_NE(err.find("callforge.toml 第 3 行: sim_limits.calls_per_hour"), std::string::npos)
      << err;
  EXPECT_EQ(4u, CallsOf(run->Events()).size()) << "two calls on each of the two SIMs";
  for (const TruthRecord& phone : OfKind(phones.Truth(), "phone"))
    EXPECT_EQ(phone.Number("calls"), 2);
}

}  // namespace
}  // namespace callforge::test

namespace callforge::test {
namespace {

// A SIM locked after a run of failed calls rests; `--lift-sim` from a second program lifts the
// lock in the journal while the station runs, and the station dials with it again. --status
// (no fleet) shows the SIM's figures, and an IMSI the journal does not know is refused.
TEST_F(Station, ALockLiftedFromOutsideLetsTheRunningStationDialAgain) {
  // From the second call on, every call of the SIM on COM3 ends at once, as a blocked SIM's do.
  PhoneSim phones(
      {"--ports", "3", "--plan", "answer,setup=500,ring=1,talk=1", "--fault", "3:blocked-after=1"},
      comDir, work / "truth.txt");
  ASSERT_TRUE(phones.WaitReady({3}, 10000));
  WriteWholeFile(work / "callforge.toml",
                 "[sim_limits]\nlock_after_calls = 2\nfast_fail_seconds = 30\nrest_hours = 5\n"
                 "[sims.\"460001234560003\"]\nname = \"移动-03\"\n");
  std::vector<std::string> numbers;
  for (int i = 1; i <= 9; ++i) numbers.push_back("1380000000" + std::to_string(i));
  WriteNumbers(numbers);
  auto run = Start({"--list", "numbers.txt", "--json"});
  ASSERT_TRUE(run->WaitForEvent(
      [](const json& e) { return e.value("event", "") == "sims_waiting" && !e["until"].is_null(); },
      120000))
      << run->Err();
  // Each further program writes its output to a folder of its own.
  for (const char* dir : {"status", "text", "unknown", "lift", "after", "again"})
    std::filesystem::create_directories(out.Path() + "/" + dir);
  auto figures = [&](const char* dir) {
    auto status = Start({"--status", "--json"}, out.Path() + "/" + dir);
    EXPECT_EQ(status->Wait(30000), ExitJobDone) << status->Err();
    const std::vector<json> shown = status->Events();
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.empty() ? 0u : shown[0]["sims"].size(), 1u);
    return shown.empty() || shown[0]["sims"].empty() ? json() : shown[0]["sims"][0];
  };
  // The times the station has said it waits for a SIM (until a time, not the end of a wait).
  auto waits = [&] {
    size_t n = 0;
    for (const json& e : OfEvent(run->Events(), "sims_waiting")) n += !e["until"].is_null();
    return n;
  };

  // While it waits: the figures (one answered call, then two that failed fast locked the SIM),
  // and a lift by an IMSI the journal does not know.
  const json sim = figures("status");
  EXPECT_EQ(sim["imsi"], "460001234560003");
  EXPECT_EQ(sim["name"], "移动-03");
  EXPECT_EQ(sim["calls"], 3);
  EXPECT_EQ(sim["answered"], 1);
  EXPECT_NEAR(sim["asr"].get<double>(), 0.333, 0.001);
  EXPECT_EQ(sim["locks"], 1);
  EXPECT_TRUE(sim["resting_until"].is_string()) << sim;
  auto text = Start({"--status"}, out.Path() + "/text");
  ASSERT_EQ(text->Wait(30000), ExitJobDone) << text->Err();
  EXPECT_NE(text->Out().find("SIM cards: 1\n  移动-03 (460001234560003): calls 3, ASR 33.3%, ACD "),
            std::string::npos)
      << text->Out();
  EXPECT_NE(text->Out().find("locks 1, resting until "), std::string::npos) << text->Out();

  auto unknown = Start({"--lift-sim", "460009999999999"}, out.Path() + "/unknown");
  EXPECT_EQ(unknown->Wait(30000), ExitBadInput);
  EXPECT_NE(unknown->Err().find("knows no SIM card 460009999999999"), std::string::npos)
      << unknown->Err();

  auto lift = Start({"--lift-sim", "460001234560003"}, out.Path() + "/lift");
  ASSERT_EQ(lift->Wait(30000), ExitJobDone) << lift->Err();
  EXPECT_EQ(lift->Out(), "SIM 卡 460001234560003: 已解除锁定\n");
  // The station finds the lift within seconds, dials two more calls (both fail) and rests again.
  for (int i = 0; i < 600 && waits() < 2 && run->Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(waits(), 2u) << run->Err();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(60000), ExitStopped) << run->Err();
  const json after = figures("after");
  EXPECT_EQ(after["calls"], 5);
  EXPECT_EQ(after["locks"], 2);
  for (const TruthRecord& phone : OfKind(phones.Truth(), "phone"))
    EXPECT_EQ(phone.Number("calls"), 5) << "dialled twice after the lift, then locked again";

  auto again = Start({"--lift-sim", "460001234560003", "--json"}, out.Path() + "/again");
  ASSERT_EQ(again->Wait(30000), ExitJobDone) << again->Err();
  const std::vector<json> lifted = again->Events();
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0]["was_locked"], true) << "the second lock, lifted with no station running";
}

}  // namespace
}  // namespace callforge::test
