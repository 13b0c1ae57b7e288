// The voice prompt upload end to end: sequencer, response handler and simulated phones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/scheduler.h"
#include "engine/serial_link.h"
#include "protocol/upload.h"
#include "ready_phone.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

// A file in a fresh folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/callforge-upload-simXXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
      if (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        (void)n;
      }
      close(fd);
    }
    path_ = path;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Something shaped like a small WAV prompt: a RIFF header and noise.
std::vector<uint8_t> PromptBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  const char header[] = "RIFF\x24\x7d\0\0WAVEfmt ";
  for (size_t i = 0; i < sizeof(header) - 1 && i < n; ++i) v[i] = static_cast<uint8_t>(header[i]);
  return v;
}

// The phone's stored copy: the file, then zeros up to whole blocks.
void ExpectStoredCopy(const phonesim::UploadTruth& up, const std::vector<uint8_t>& file,
                      size_t sent) {
  EXPECT_EQ(sent, up.AnnouncedLength);
  EXPECT_EQ(512u, up.BlockSize);
  EXPECT_EQ(0u, up.BadChecksums);
  EXPECT_EQ(0u, up.Refused);
  EXPECT_TRUE(up.Complete());
  const size_t blocks = (sent + 511) / 512;
  EXPECT_EQ(blocks, up.Blocks);
  ASSERT_EQ(blocks * 512, up.Bytes.size());
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<long>(sent), up.Bytes.begin()))
      << "the stored copy differs from the file";
  for (size_t i = sent; i < up.Bytes.size(); ++i) ASSERT_EQ(0, up.Bytes[i]) << "padding at " << i;
}

class UploadSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.rig.Start();
    sim.rig.Doc().NumbersLoaded = 1;
    sim.rig.Doc().OutCount = 5;
    sim.rig.Doc().Task = TaskStopped;
    AttachReadyPhone(sim.rig, 0, 3);
    AttachReadyPhone(sim.rig, 1, 4);
  }
  bool RunToIdle(uint64_t limitMs) {
    return sim.rig.RunUntil([&] { return IsIdleTask(sim.rig.Doc().Task); }, limitMs, 20);
  }

  SimRig sim{{3, 4}};
};

TEST_F(UploadSim, SixHundredBytesReachThePhoneWhole) {
  const auto file = PromptBytes(600, 1);
  TempFile f(file);
  ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 0, f.Path()));
  EXPECT_EQ(UploadingVoice, sim.rig.Doc().Task);
  ASSERT_TRUE(RunToIdle(20000));
  EXPECT_EQ(TaskStopped, sim.rig.Doc().Task);
  EXPECT_EQ(PortUploadOk, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  ASSERT_EQ(1u, sim.Phone(3).Uploads().size());
  ExpectStoredCopy(sim.Phone(3).Uploads()[0], file, 600);
  const std::string wire = sim.Phone(3).Received();
  EXPECT_EQ(0u, wire.find("AT+SENDWAVSTART=600,512\r"));
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += file[i];
  EXPECT_NE(std::string::npos,
            wire.find("AT+SENDWAVDATA=1,512," + std::to_string((256 - sum % 256) % 256) + "\r"));
  EXPECT_TRUE(sim.Phone(4).Uploads().empty());
}

TEST_F(UploadSim, LongFileIsStoredAsItsFirstHalfMillionBytes) {
  const auto file = PromptBytes(700000, 2);
  TempFile f(file);
  ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 1, f.Path()));
  ASSERT_TRUE(RunToIdle(600000));
  EXPECT_EQ(PortUploadOk, sim.rig.Doc().Ports[1].Status);
  ASSERT_EQ(1u, sim.Phone(4).Uploads().size());
  ExpectStoredCopy(sim.Phone(4).Uploads()[0], file, 500000);
}

TEST_F(UploadSim, TwoPhonesOneFailing) {
  sim.Phone(4).Config().Fault.Silent = true;
  const auto file = PromptBytes(5000, 3);
  TempFile f(file);
  ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 0, f.Path()));
  ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 1, f.Path()));
  ASSERT_TRUE(RunToIdle(60000));
  EXPECT_EQ(PortUploadOk, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  ASSERT_EQ(1u, sim.Phone(3).Uploads().size());
  ExpectStoredCopy(sim.Phone(3).Uploads()[0], file, 5000);
  EXPECT_EQ(PortUploadFailed, sim.rig.Doc().Ports[1].Status);
  EXPECT_EQ(StepGiveUp, sim.rig.Slot(1).Step);
  EXPECT_NE(kInvalidHandle, sim.rig.Slot(1).Handle) << "a ticked phone keeps its port open";
}

TEST_F(UploadSim, PhoneInACallIsSkipped) {
  phonesim::CallPlan plan;
  plan.RingSeconds = 30;
  ASSERT_TRUE(sim.Phone(4).Ring("13912345678", sim.rig.NowMs(), plan));
  ASSERT_TRUE(sim.rig.RunUntil([&] { return sim.rig.Slot(1).Step == StepInRing; }, 2000));
  const auto file = PromptBytes(1500, 4);
  TempFile f(file);
  ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 0, f.Path()));
  EXPECT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 1, f.Path()));
  EXPECT_TRUE(IsInCallStep(sim.rig.Slot(1).Step));
  ASSERT_TRUE(sim.rig.RunUntil([&] { return sim.rig.Slot(0).Step == StepReady; }, 20000));
  EXPECT_EQ(PortUploadOk, sim.rig.Doc().Ports[0].Status);
  ExpectStoredCopy(sim.Phone(3).Uploads().at(0), file, 1500);
  EXPECT_TRUE(sim.Phone(4).Uploads().empty());
  EXPECT_EQ(std::string::npos, sim.Phone(4).Received().find("SENDWAV"));
}

TEST_F(UploadSim, UnreadableFileSkipsOnlyItsPhone) {
  const auto file = PromptBytes(2000, 5);
  TempFile good(file);
  EXPECT_EQ(-1, StartVoiceUpload(sim.rig.Eng(), 0, "/nonexistent/prompt.wav"));
  EXPECT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 1, good.Path()));
  ASSERT_EQ(1u, sim.rig.Ui().Messages.size());
  EXPECT_EQ("读录音文件失败!", sim.rig.Ui().Messages[0].Text);
  ASSERT_TRUE(RunToIdle(20000));
  EXPECT_EQ(StepReady, sim.rig.Slot(0).Step);
  EXPECT_EQ(PortReady, sim.rig.Doc().Ports[0].Status);
  EXPECT_TRUE(sim.Phone(3).Uploads().empty());
  EXPECT_EQ(PortUploadOk, sim.rig.Doc().Ports[1].Status);
  ExpectStoredCopy(sim.Phone(4).Uploads().at(0), file, 2000);
}

TEST_F(UploadSim, PhoneThatStopsAnsweringMidwayFails) {
  const auto file = PromptBytes(200000, 6);
  TempFile f(file);
  ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 0, f.Path()));
  ASSERT_TRUE(sim.rig.RunUntil([&] { return sim.rig.Slot(0).UploadPos >= 20 * 512; }, 60000));
  sim.Phone(3).Config().Fault.Silent = true;
  const uint64_t silentAt = sim.rig.NowMs();
  ASSERT_TRUE(RunToIdle(60000));
  EXPECT_LE(sim.rig.NowMs() - silentAt, 5000u) << "three one-second timeouts";
  EXPECT_EQ(PortUploadFailed, sim.rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepGiveUp, sim.rig.Slot(0).Step);
  EXPECT_EQ(TaskStopped, sim.rig.Doc().Task);
}

// The progress bar, read as the dialog reads it while two phones upload, one slower than the
// other: it shows 100 only once both phones have accepted their last block, and never moves
// back, also when the faster phone falls silent and fails halfway.
TEST_F(UploadSim, ProgressNeverRunsAheadNorBack) {
  for (const bool fastOneFails : {false, true}) {
    SCOPED_TRACE(fastOneFails ? "the fast phone fails" : "both succeed");
    ASSERT_EQ(StepReady, sim.rig.Slot(0).Step);
    ASSERT_EQ(StepReady, sim.rig.Slot(1).Step);
    sim.Phone(3).Config().LatencyMinMs = sim.Phone(3).Config().LatencyMaxMs = 150;
    TempFile f(PromptBytes(20 * 512, 9));
    ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 0, f.Path()));
    ASSERT_EQ(0, StartVoiceUpload(sim.rig.Eng(), 1, f.Path()));
    int last = 0;
    bool fell = false, ahead = false;
    ASSERT_TRUE(sim.rig.RunUntil(
        [&] {
          if (fastOneFails && sim.rig.Slot(1).UploadPos >= 15 * 512)
            sim.Phone(4).Config().Fault.Silent = true;
          const int percent = UploadProgressPercent(sim.rig.Eng());
          fell = fell || percent < last;
          const bool allAccepted = sim.rig.Doc().Ports[0].Status == PortUploadOk &&
                                   sim.rig.Doc().Ports[1].Status == PortUploadOk;
          ahead = ahead || (percent == 100 && !allAccepted);
          last = percent;
          return IsIdleTask(sim.rig.Doc().Task);
        },
        60000));
    EXPECT_FALSE(fell);
    EXPECT_FALSE(ahead);
    EXPECT_EQ(PortUploadOk, sim.rig.Doc().Ports[0].Status);
    EXPECT_EQ(fastOneFails ? PortUploadFailed : PortUploadOk, sim.rig.Doc().Ports[1].Status);
    if (fastOneFails)
      EXPECT_GT(last, 75);  // 20 blocks of one phone and 15 or more of the other, of 40
    else
      EXPECT_EQ(100, last);
  }
}

// A "phone" that sends nothing but line noise.
TEST(UploadNoise, NoAnswerIsRecognisedAndTheUploadFails) {
  FakePortDriver ports;
  ports.AddPort(3);
  Rig rig(ports);
  std::mt19937 gen(7);
  rig.OnAdvance([&](uint64_t) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 #$%&*,-./;?@\x80\xFE";
    std::string junk;
    for (int i = 0; i < 30; ++i) junk += kChars[gen() % (sizeof(kChars) - 1)];
    junk += "\r\n";
    if (ports.At(3).IsOpen) ports.Send(3, junk);
  });
  rig.Start();
  AttachReadyPhone(rig, 0, 3);
  TempFile f(PromptBytes(3000, 8));
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 0, f.Path()));
  ASSERT_TRUE(rig.RunUntil([&] { return IsIdleTask(rig.Doc().Task); }, 20000));
  EXPECT_EQ(NoTask, rig.Doc().Task);
  EXPECT_EQ(PortUploadFailed, rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepGiveUp, rig.Slot(0).Step);
  EXPECT_EQ(std::string::npos, ports.At(3).Written.find("AT+SENDWAVDATA"));
  EXPECT_TRUE(rig.Ui().Messages.empty());
}

}  // namespace
}  // namespace callforge::test
