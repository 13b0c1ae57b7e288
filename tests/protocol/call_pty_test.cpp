// Over real pseudo-terminals: the Linux port driver and the callforge-phonesim tool. Scan,
// check and one answered, recorded call, driven in real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/port_scan.h"
#include "phonesim/truth_file.h"
#include "platform/posix_port_driver.h"
#include "support/rig.h"

extern char** environ;

namespace callforge::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CallPty : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "callforge-pty-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
    old = fs::current_path();
    fs::current_path(dir);  // recordings land here
  }
  void TearDown() override {
    StopTool();
    fs::current_path(old);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void StartTool(std::vector<std::string> args) {
    args.insert(args.begin(), CALLFORGE_PHONESIM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(0, posix_spawn(&pid, CALLFORGE_PHONESIM, nullptr, nullptr, argv.data(), environ));
  }
  // Ends the tool (which writes its truth file on the way out).
  void StopTool() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  bool WaitForPath(const fs::path& p, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Drives the rig's timers from the real clock until pred holds or limitMs passed.
  bool RunRealTime(Rig& rig, const std::function<bool()>& pred, uint64_t limitMs) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t base = rig.NowMs();
    while (!pred()) {
      const uint64_t elapsed =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
      if (elapsed > limitMs) return false;
      if (base + elapsed > rig.NowMs()) rig.AdvanceMs(base + elapsed - rig.NowMs());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string dir;
  fs::path old;
  pid_t pid = -1;
};

TEST_F(CallPty, ScanCheckAndOneRecordedCall) {
  const std::string com = dir + "/com";
  const std::string truthPath = dir + "/truth.txt";
  StartTool({"--dir", com, "--ports", "3", "--held", "5", "--plan",
             "answer,ring=1,talk=5,setup=2500,keys=1@1", "--truth", truthPath});
  ASSERT_TRUE(WaitForPath(com + "/com3", 5000));
  ASSERT_TRUE(WaitForPath(com + "/com5", 5000));

  PosixPortDriver driver(com);
  Rig rig{driver};
  DeviceSettings& cfg = rig.Doc().Settings;
  cfg.VoiceRecord = 1;
  cfg.ReceiveDtmf = 1;
  cfg.MaxPdd = 20;
  cfg.MaxAlert = 20;
  cfg.MaxTalking = 60;
  cfg.RecordDelay = 30;
  rig.Start();

  ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
  CCallforgeDoc& doc = rig.Doc();
  ASSERT_EQ(2u, doc.PhonesFound);
  EXPECT_EQ(3, doc.Ports[0].Port);
  EXPECT_EQ(PortChecking, doc.Ports[0].Status);
  EXPECT_EQ(5, doc.Ports[1].Port);
  EXPECT_EQ(PortOccupied, doc.Ports[1].Status);
  // The scan names the process that holds COM5: the tool, by the name the system gives it.
  const std::string tool = fs::path(CALLFORGE_PHONESIM).filename().string().substr(0, 15);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("串口 " + com + "/com5 被 " + tool + " (pid " + std::to_string(pid) +
                ") 占用。请关闭占用串口的程序后再试。",
            rig.Ui().Messages[0].Text);
  rig.Ui().Messages.clear();
  doc.Ports[0].Selected = 1;
  ASSERT_TRUE(RunRealTime(
      rig, [&] { return doc.Task != CheckingPhones; }, 20000));
  EXPECT_EQ(PortReady, doc.Ports[0].Status);
  EXPECT_EQ(15u, std::strlen(doc.Ports[0].Imei));
  EXPECT_EQ(15u, std::strlen(doc.Ports[0].Imsi));
  ASSERT_EQ(StepReady, rig.Slot(0).Step);

  std::strcpy(doc.OutRecord(0).Number, "10086");
  doc.OutCount = 1;
  rig.Slot(0).OutRow = 0;
  rig.Slot(0).Retries = 0;
  SetSlotStep(rig.Eng(), 0, StepDialKeyMode);
  ASSERT_TRUE(RunRealTime(
      rig, [&] { return doc.OutRecord(0).Status == Succeeded && rig.Slot(0).Step == StepReady; },
      30000));
  EXPECT_STREQ("1", doc.OutRecord(0).Keys);
  EXPECT_TRUE(rig.Ui().Messages.empty());

  StopTool();
  const auto records = phonesim::ReadTruthText(ReadFile(truthPath));
  const phonesim::TruthRecord* call = nullptr;
  for (const auto& r : records)
    if (r.Kind == "call") call = &r;
  ASSERT_NE(nullptr, call);
  EXPECT_EQ("10086", call->Text("number"));
  const std::vector<uint8_t> audio = call->Bytes("audio");
  ASSERT_FALSE(audio.empty());

  std::vector<fs::path> wavs;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".wav") wavs.push_back(e.path());
  ASSERT_EQ(1u, wavs.size());
  EXPECT_EQ(0u, wavs[0].filename().string().rfind("CallOut_10086_", 0));
  const std::string wav = ReadFile(wavs[0]);
  ASSERT_EQ(44 + audio.size(), wav.size());
  EXPECT_TRUE(
      std::equal(audio.begin(), audio.end(), reinterpret_cast<const uint8_t*>(wav.data()) + 44));
}

}  // namespace
}  // namespace callforge::test
