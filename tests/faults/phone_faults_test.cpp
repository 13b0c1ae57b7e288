// Faults of the phones, in virtual time: a line that carries nothing but garbage at the full
// line rate for minutes, a phone that vanishes during the prompt upload or a short message, and
// a port that comes back after it vanished. The other phones must go on, nothing settled may be
// lost, and every fault must end in a state the operator can see and leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/port_scan.h"
#include "engine/scheduler.h"
#include "protocol/ready_phone.h"
#include "protocol/sms.h"
#include "protocol/upload.h"
#include "support/sim_port_driver.h"

namespace callforge::test {
namespace {

constexpr char kReadFault[] = "!!!话机数据读取错误!!!";

// 460800 bit/s, 10 bits a byte on the line: 46 bytes every millisecond.
constexpr uint64_t kLineBytesPerMs = 46;

// Simulated phones, one of whose lines can turn to garbage: from then on its reads return
// random bytes at the full line rate and nothing the phone says.
class GarbageLine : public PortDriver {
 public:
  explicit GarbageLine(SimPortDriver& inner) : inner_(inner) {}
  void StartGarbage(unsigned port, uint64_t nowMs) {
    port_ = port;
    lastMs_ = nowMs;
  }
  uint64_t BytesSent() const { return sent_; }

  bool Probe(unsigned port) override { return inner_.Probe(port); }
  OpenResult Open(unsigned port, PortHandle& handle) override { return inner_.Open(port, handle); }
  void Close(PortHandle handle) override { inner_.Close(handle); }
  long Write(PortHandle handle, const uint8_t* data, size_t n) override {
    return inner_.Write(handle, data, n);
  }
  long Read(PortHandle handle, uint8_t* buffer, size_t max) override {
    const long n = inner_.Read(handle, buffer, max);
    if (port_ == 0 || handle != static_cast<PortHandle>(port_) || n < 0) return n;
    const uint64_t now = inner_.NowMs();
    const size_t due =
        static_cast<size_t>(std::min<uint64_t>((now - lastMs_) * kLineBytesPerMs, max));
    lastMs_ = now;
    for (size_t i = 0; i < due; ++i) {
      const uint32_t r = rng_();
      // Mostly bytes of any value, now and then a line end.
      buffer[i] = (r & 0x3F) == 0 ? '\n' : static_cast<uint8_t>(r >> 8);
    }
    sent_ += due;
    return static_cast<long>(due);
  }

 private:
  SimPortDriver& inner_;
  unsigned port_ = 0;
  uint64_t lastMs_ = 0;
  uint64_t sent_ = 0;
  std::mt19937 rng_{5};
};

phonesim::PhoneConfig PhoneOn(unsigned port) {
  phonesim::PhoneConfig config;
  phonesim::IdentifyByPort(config, port);
  config.Seed = port;
  config.KeepLog = false;
  config.DefaultPlan.SetupMs = 2500;
  config.DefaultPlan.RingSeconds = 2;
  config.DefaultPlan.TalkSeconds = 4;
  return config;
}

class PhoneFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.OnAdvance([this](uint64_t nowMs) { ports.AdvanceTo(nowMs); });
    for (unsigned port : {3u, 4u, 7u}) ports.AddPhone(port, PhoneOn(port));
    DeviceSettings& cfg = rig.Doc().Settings;
    cfg.MaxPdd = 10;
    cfg.MaxAlert = 10;
    cfg.MaxTalking = 60;
    cfg.RecordDelay = 1;
    cfg.VoiceRecord = 0;  // no WAV files from these tests
    cfg.CallPauseMin = 1;
    cfg.CallPauseMax = 1;
    cfg.SmsTextMode = 1;
    std::strcpy(cfg.CustomerSmsContent, "Thank you.");
    rig.Start();
  }
  // What the operator does with "联机": close the ticked phones, scan, open the ready ones.
  void Connect() {
    CCallforgeDoc& doc = rig.Doc();
    for (unsigned i = 0; i < std::min<unsigned>(doc.PhonesFound, kSlotCount); ++i) {
      if (doc.Ports[i].Selected != 1) continue;
      SetSlotOpen(rig.Eng(), i, false);
      doc.Ports[i].Selected = 0;
    }
    ASSERT_EQ(0, CheckPhones(rig.Eng(), 0, true));
    ASSERT_TRUE(rig.RunUntil([&] { return IsIdleTask(doc.Task); }, 120000));
    for (unsigned j = 0; j < std::min<unsigned>(doc.PhonesFound, kSlotCount); ++j) {
      if (doc.Ports[j].Status != PortReady) continue;
      SetSlotOpen(rig.Eng(), j, true);
      doc.Ports[j].Selected = 1;
    }
  }
  void Load(uint32_t count) {
    CCallforgeDoc& doc = rig.Doc();
    for (uint32_t i = 0; i < count; ++i)
      std::snprintf(doc.OutRecord(i).Number, kNumberSize, "1370000%04u", i);
    doc.OutCount = count;
    doc.NumbersLoaded = 1;
    ASSERT_TRUE(rig.RunUntil([&] { return doc.Task == TaskStopped; }, 2000));
  }
  int Count(const char* text) {
    int n = 0;
    for (const ShownMessage& m : rig.Ui().Messages) n += m.Text == text;
    return n;
  }

  SimPortDriver ports;
  GarbageLine line{ports};
  Rig rig{line};
};

TEST_F(PhoneFaults, AGarbageLineForMinutesLeavesTheOtherPhonesCalling) {
  Connect();
  ASSERT_EQ(3u, rig.Doc().PhonesFound);
  Load(30);
  line.StartGarbage(4, rig.NowMs());
  StartJob(rig.Eng());
  ASSERT_EQ(TaskRunning, rig.Doc().Task);

  // Five minutes of garbage; the receive ring and the slot's recording stay within one call's
  // worth of line time however long it goes on.
  const uint64_t oneCallOfLine = (10 + 10 + 2) * 1000 * kLineBytesPerMs;
  uint64_t highest = 0;
  for (int i = 0; i < 300; ++i) {
    rig.AdvanceSeconds(1);
    const DeviceSlot& s = rig.Slot(1);
    std::error_code ec;
    const uint64_t onDisk =
        s.RecordingTemp[0] != '\0' ? std::filesystem::file_size(s.RecordingTemp, ec) : 0;
    highest = std::max(highest, ec ? 0 : onDisk);
    EXPECT_LE(s.Audio.Length, kWaveDecodeMax);
  }
  EXPECT_GE(line.BytesSent(), 300u * 1000 * kLineBytesPerMs * 9 / 10) << "the full line rate";
  EXPECT_LE(highest, oneCallOfLine);

  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().Task == TaskDone; }, 600000))
      << rig.Doc().CompletedCount << " of 30 completed";
  EXPECT_EQ(30u, rig.Doc().CompletedCount);
  uint32_t succeeded = 0;
  for (uint32_t i = 0; i < 30; ++i) {
    const uint8_t st = rig.Doc().OutRecord(i).Status;
    EXPECT_TRUE(st == Succeeded || st == Failed || st == NoAnswer) << "row " << i;
    succeeded += st == Succeeded;
  }
  EXPECT_EQ(ports.Phone(3).Calls().size() + ports.Phone(7).Calls().size(), succeeded)
      << "every call of the two sound phones succeeded";
  EXPECT_GE(succeeded, 20u) << "the sound phones took most numbers";
  EXPECT_LE(rig.Ui().Messages.size(), 3u) << "garbage does not pile up message boxes";
}

TEST_F(PhoneFaults, APhoneVanishingDuringThePromptUploadFailsOnlyItsOwnUpload) {
  AttachReadyPhone(rig, 0, 3);
  AttachReadyPhone(rig, 1, 4);
  rig.Doc().NumbersLoaded = 1;
  rig.Doc().OutCount = 5;
  rig.Doc().Task = TaskStopped;
  std::vector<uint8_t> prompt(40000);
  std::mt19937 gen(9);
  for (auto& b : prompt) b = static_cast<uint8_t>(gen());
  char path[] = "/tmp/callforge-promptXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(prompt.size()), write(fd, prompt.data(), prompt.size()));
  close(fd);

  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 0, path));
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 1, path));
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Slot(1).UploadPos >= 10 * 512; }, 60000));
  ports.Phone(4).Vanish(rig.NowMs());
  const bool idle = rig.RunUntil([&] { return IsIdleTask(rig.Doc().Task); }, 120000, 20);
  unlink(path);
  ASSERT_TRUE(idle) << "the upload never ended";
  EXPECT_EQ(PortUploadOk, rig.Doc().Ports[0].Status);
  ASSERT_EQ(1u, ports.Phone(3).Uploads().size());
  EXPECT_TRUE(ports.Phone(3).Uploads()[0].Complete());
  EXPECT_EQ(PortUploadFailed, rig.Doc().Ports[1].Status);
  EXPECT_EQ(1, Count(kReadFault)) << "the lost phone is reported once";
  // The job can start afterwards on the phone that is left.
  StartJob(rig.Eng());
  EXPECT_EQ(TaskRunning, rig.Doc().Task);
}

TEST_F(PhoneFaults, APhoneVanishingDuringAShortMessageReportsItFailed) {
  AttachReadyPhone(rig, 0, 3);
  AttachReadyPhone(rig, 1, 4);
  ports.Phone(4).Config().DefaultPlan.TalkSeconds = 6;
  Load(6);
  StartJob(rig.Eng());
  // The operator asks for the customer message during the first call on COM4; the phone goes
  // while the message is on its way.
  ASSERT_TRUE(rig.RunUntil([&] { return IsOutConnected(rig.Slot(1).Step); }, 60000));
  const std::string party = rig.Doc().Ports[1].DialNumber;
  SendCustomerSms(rig.Eng());
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Slot(1).Step == StepSmsResult; }, 60000));
  ports.Phone(4).Vanish(rig.NowMs());

  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().Task == TaskDone; }, 600000))
      << rig.Doc().CompletedCount << " of 6 completed";
  const auto& results = rig.Ui().SmsResults;
  const auto failed = std::count_if(results.begin(), results.end(), [&](const auto& r) {
    return r.Number == party && r.Result == "Failed";
  });
  EXPECT_EQ(1, failed) << "the message is reported failed";
  EXPECT_EQ(1, Count(kReadFault));
  for (uint32_t i = 0; i < 6; ++i) {
    const uint8_t st = rig.Doc().OutRecord(i).Status;
    EXPECT_TRUE(st == Succeeded || st == Failed || st == NoAnswer) << "row " << i;
    if (party == rig.Doc().OutRecord(i).Number) {
      EXPECT_EQ(Succeeded, st) << "the call stays";
    }
  }
}

TEST_F(PhoneFaults, APortThatComesBackIsConnectedAgain) {
  Connect();
  ASSERT_EQ(3u, rig.Doc().PhonesFound);
  rig.AdvanceSeconds(2);
  ports.Phone(4).Vanish(rig.NowMs());
  rig.AdvanceSeconds(5);
  EXPECT_EQ(1, Count(kReadFault));

  // The phone is plugged in again at the same port, and the operator connects.
  ports.AddPhone(4, PhoneOn(4));
  Connect();
  ASSERT_EQ(3u, rig.Doc().PhonesFound);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(PortReady, rig.Doc().Ports[i].Status) << i;
  EXPECT_EQ(StepReady, rig.Slot(1).Step);
  EXPECT_NE(kInvalidHandle, rig.Slot(1).Handle);

  // It calls again.
  Load(6);
  StartJob(rig.Eng());
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Doc().Task == TaskDone; }, 600000));
  EXPECT_FALSE(ports.Phone(4).Calls().empty()) << "the phone that came back took numbers";
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Succeeded, rig.Doc().OutRecord(i).Status) << i;
  EXPECT_EQ(1, Count(kReadFault));
}

}  // namespace
}  // namespace callforge::test
