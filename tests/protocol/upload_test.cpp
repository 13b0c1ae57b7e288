// The voice prompt upload driven by hand: the response handler's calls are made directly.
#include "protocol/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/serial_link.h"
#include "protocol/response_handler.h"
#include "protocol/sequencer.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

unsigned SumCheck(const uint8_t* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum % 256;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/callforge-uploadXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    for (unsigned p : {3, 4, 5}) ports.AddPort(p);
    rig.Start();
    for (unsigned i = 0; i < 3; ++i) {
      PortHandle h = kInvalidHandle;
      ports.Open(3 + i, h);
      rig.Slot(i).Handle = h;
      rig.Doc().Ports[i].Selected = 1;
      SetSlotStep(rig.Eng(), i, StepReady);
    }
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    files_.push_back(path);
    return path;
  }
  std::string Sent(unsigned slot) {
    std::string s = ports.At(3 + slot).Written;
    ports.At(3 + slot).Written.clear();
    return s;
  }
  std::string BlockCommand(unsigned n, unsigned sum) {
    return "AT+SENDWAVDATA=" + std::to_string(n) + ",512," + std::to_string(sum) + "\r";
  }

  // Plays the phone's side of every block through to the last acknowledgement; returns the
  // bytes the phone received.
  std::string RunBlocks(unsigned slot, unsigned* blocks) {
    std::string received;
    *blocks = 0;
    DeviceSlot& s = rig.Slot(slot);
    SendUploadBlockCommand(rig.Eng(), slot);  // "OK" to the start command
    for (;;) {
      const std::string cmd = Sent(slot);
      const uint32_t pos = s.UploadPos;
      // The block as it goes out: the last one padded with zeros.
      std::vector<uint8_t> block(s.UploadBuffer + pos,
                                 s.UploadBuffer + std::min(pos + 512, s.UploadLength));
      block.resize(512, 0);
      EXPECT_EQ(BlockCommand(pos / 512 + 1, (256 - SumCheck(block.data(), 512)) % 256), cmd);
      s.Retries = 0;
      SetSlotStep(rig.Eng(), slot, StepUploadCommand);
      WriteUploadBlock(rig.Eng(), slot);  // ">"
      received += Sent(slot);
      ++*blocks;
      if (s.Step == StepUploadLastAck) break;
      EXPECT_EQ(StepUploadAck, s.Step);
      if (*blocks > 2000) break;
      SendUploadBlockCommand(rig.Eng(), slot);  // "+SENDWAVDATA:OK"
    }
    return received;
  }

  FakePortDriver ports;
  Rig rig{ports};
  std::string dir_;
  std::vector<std::string> files_;
};

TEST(UploadChecksum, Values) {
  std::vector<uint8_t> block(512, 0);
  EXPECT_EQ(0u, BlockChecksum(block.data()));
  block[100] = 1;
  EXPECT_EQ(255u, BlockChecksum(block.data()));
  block[100] = 0x10;
  EXPECT_EQ(0xF0u, BlockChecksum(block.data()));
  std::fill(block.begin(), block.end(), 0xFF);  // 512 x 255 = 0 modulo 256
  EXPECT_EQ(0u, BlockChecksum(block.data()));
  block[0] = 0xFE;  // one less
  EXPECT_EQ(1u, BlockChecksum(block.data()));
  for (unsigned seed = 1; seed < 20; ++seed) {
    auto b = Pattern(512, seed);
    EXPECT_EQ(0u, (SumCheck(b.data(), 512) + BlockChecksum(b.data())) % 256);
  }
}

TEST_F(Upload, SixHundredBytesGoOutAsTwoBlocks) {
  const auto file = Pattern(600, 7);
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 1, File("p.wav", file).c_str()));
  EXPECT_EQ("AT+SENDWAVSTART=600,512\r", Sent(1));
  EXPECT_EQ(StepUploadStart, rig.Slot(1).Step);
  EXPECT_EQ(1u, rig.Slot(1).Countdown);
  EXPECT_EQ(PortUploading, rig.Doc().Ports[1].Status);
  EXPECT_EQ(UploadingVoice, rig.Doc().Task);
  EXPECT_EQ(600u, rig.Slot(1).UploadLength);
  EXPECT_EQ(0u, rig.Slot(1).UploadPos);

  SendUploadBlockCommand(rig.Eng(), 1);
  EXPECT_EQ(BlockCommand(1, (256 - SumCheck(file.data(), 512)) % 256), Sent(1));
  rig.Slot(1).Retries = 2;
  SetSlotStep(rig.Eng(), 1, StepUploadCommand);
  WriteUploadBlock(rig.Eng(), 1);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 512), Sent(1));
  EXPECT_EQ(512u, rig.Slot(1).UploadPos);
  EXPECT_EQ(StepUploadAck, rig.Slot(1).Step);
  EXPECT_EQ(0u, rig.Slot(1).Retries);

  SendUploadBlockCommand(rig.Eng(), 1);
  EXPECT_EQ(BlockCommand(2, (256 - SumCheck(file.data() + 512, 88)) % 256), Sent(1));
  SetSlotStep(rig.Eng(), 1, StepUploadCommand);
  WriteUploadBlock(rig.Eng(), 1);
  std::string last(file.begin() + 512, file.end());
  last.append(424, '\0');
  EXPECT_EQ(last, Sent(1));
  EXPECT_EQ(StepUploadLastAck, rig.Slot(1).Step);
  EXPECT_EQ("", Sent(0) + Sent(2)) << "other phones untouched";
}

TEST_F(Upload, BlockCountsForLengthsAroundABlock) {
  struct Case {
    size_t Length;
    unsigned Blocks;
  };
  for (const Case c : {Case{1, 1}, Case{511, 1}, Case{512, 1}, Case{513, 2}, Case{1024, 2},
                       Case{1536, 3}, Case{1537, 4}}) {
    const auto file = Pattern(c.Length, static_cast<unsigned>(c.Length));
    SetSlotStep(rig.Eng(), 0, StepReady);
    ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 0, File("f.wav", file).c_str()));
    Sent(0);
    unsigned blocks = 0;
    std::string got = RunBlocks(0, &blocks);
    EXPECT_EQ(c.Blocks, blocks) << c.Length;
    ASSERT_EQ(c.Blocks * 512u, got.size());
    EXPECT_EQ(std::string(file.begin(), file.end()), got.substr(0, c.Length)) << c.Length;
    EXPECT_EQ(std::string(got.size() - c.Length, '\0'), got.substr(c.Length)) << c.Length;
  }
}

// The bar shows the blocks the phones have accepted: a block written counts only once its
// "+SENDWAVDATA:OK" is in, and a phone that fails keeps what it had, so the bar never moves
// back. A phone's upload of an earlier request is no part of this one.
TEST_F(Upload, ProgressIsTheShareOfBlocksAccepted) {
  EXPECT_EQ(0, UploadProgressPercent(rig.Eng()));  // no upload
  // An earlier request left phone 2 uploaded.
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 2, File("old.wav", Pattern(512, 5)).c_str()));
  auto answer = [&](unsigned slot, const std::string& text) {
    ports.Send(3 + slot, text);
    ASSERT_EQ(0, ReadPort(rig.Eng(), slot));
    ASSERT_EQ(0, HandleResponses(rig.Eng(), slot));
    Sent(slot);
  };
  answer(2, "\r\nOK\r\n");
  answer(2, ">");
  answer(2, "\r\n+SENDWAVDATA:OK\r\n");
  ASSERT_EQ(PortUploadOk, rig.Doc().Ports[2].Status);
  EXPECT_EQ(100, UploadProgressPercent(rig.Eng()));
  rig.Doc().Task = TaskStopped;

  // This request: two phones, 2 blocks and 4 blocks.
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 0, File("a.wav", Pattern(600, 1)).c_str()));
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 1, File("b.wav", Pattern(2048, 2)).c_str()));
  struct Step {
    unsigned Slot;
    const char* Phone;
    int Percent;  // of 6 blocks
  } const steps[] = {
      {0, "\r\nOK\r\n", 0},                  {1, "\r\nOK\r\n", 0},
      {0, ">", 0},                               // written, not yet accepted
      {0, "\r\n+SENDWAVDATA:OK\r\n", 16},    {1, ">", 16},
      {1, "\r\n+SENDWAVDATA:OK\r\n", 33},    {1, ">", 33},
      {1, "\r\n+SENDWAVDATA:OK\r\n", 50},    {0, ">", 50},  // phone 0's last block
      {0, "\r\nERROR\r\n", 50},              {0, "\r\n+SENDWAVDATA:OK\r\n", 66},
      {1, ">", 66},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Phone);
    answer(step.Slot, step.Phone);
    EXPECT_EQ(step.Percent, UploadProgressPercent(rig.Eng()));
  }
  EXPECT_EQ(PortUploadOk, rig.Doc().Ports[0].Status);
  EXPECT_EQ(StepUploadAck, rig.Slot(1).Step);
  // Phone 1 never answers its third block: it fails, and the bar stays where it was.
  for (int second = 0; second < 3; ++second) RunSequencer(rig.Eng(), 1);
  ASSERT_EQ(PortUploadFailed, rig.Doc().Ports[1].Status);
  EXPECT_EQ(66, UploadProgressPercent(rig.Eng()));
}

TEST_F(Upload, LongFileIsCutAtHalfAMillionBytes) {
  const auto file = Pattern(700000, 3);
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 2, File("long.wav", file).c_str()));
  EXPECT_EQ("AT+SENDWAVSTART=500000,512\r", Sent(2));
  EXPECT_EQ(500000u, rig.Slot(2).UploadLength);
  unsigned blocks = 0;
  std::string got = RunBlocks(2, &blocks);
  EXPECT_EQ(977u, blocks);
  ASSERT_EQ(977u * 512, got.size());
  EXPECT_TRUE(std::string(file.begin(), file.begin() + 500000) == got.substr(0, 500000));
  EXPECT_EQ(std::string(977 * 512 - 500000, '\0'), got.substr(500000));
}

TEST_F(Upload, PaddingIsZeroWhateverTheBufferHeldBefore) {
  // A longer prompt uploaded before left its bytes in the buffer.
  std::memset(rig.Slot(0).UploadBuffer, 0xBE, 2000);
  const auto file = Pattern(100, 9);
  ASSERT_EQ(0, StartVoiceUpload(rig.Eng(), 0, File("short.wav", file).c_str()));
  Sent(0);
  unsigned blocks = 0;
  std::string got = RunBlocks(0, &blocks);
  ASSERT_EQ(512u, got.size());
  EXPECT_EQ(std::string(412, '\0'), got.substr(100));
}

TEST_F(Upload, Refusals) {
  const std::string good = File("good.wav", Pattern(600, 1));
  const std::string empty = File("empty.wav", {});
  EXPECT_EQ(-1, StartVoiceUpload(rig.Eng(), 3, good.c_str()));

  for (uint8_t task : {CheckingPhones, TaskRunning, TaskWaiting, SendingNotice, TaskStopping}) {
    rig.Doc().Task = task;
    EXPECT_EQ(-1, StartVoiceUpload(rig.Eng(), 0, good.c_str())) << int(task);
    EXPECT_EQ(task, rig.Doc().Task);
  }
  EXPECT_EQ("", Sent(0));
  EXPECT_TRUE(rig.Ui().Messages.empty());

  rig.Doc().Task = TaskStopped;
  for (uint8_t step : {StepClosed, StepGiveUp, StepTalk, StepInRing, StepSmsMode}) {
    SetSlotStep(rig.Eng(), 0, step);
    EXPECT_EQ(0, StartVoiceUpload(rig.Eng(), 0, good.c_str())) << int(step);
    EXPECT_EQ(step, rig.Slot(0).Step);
  }
  EXPECT_EQ("", Sent(0));
  EXPECT_EQ(TaskStopped, rig.Doc().Task);
  EXPECT_TRUE(rig.Ui().Messages.empty());

  SetSlotStep(rig.Eng(), 0, StepReady);
  for (const std::string& path : {dir_ + "/missing.wav", dir_, empty}) {
    rig.Ui().Messages.clear();
    EXPECT_EQ(-1, StartVoiceUpload(rig.Eng(), 0, path.c_str())) << path;
    ASSERT_EQ(1u, rig.Ui().Messages.size()) << path;
    EXPECT_EQ("读录音文件失败!", rig.Ui().Messages[0].Text);
    EXPECT_EQ(StepReady, rig.Slot(0).Step);
    EXPECT_NE(PortUploading, rig.Doc().Ports[0].Status);
    EXPECT_EQ(TaskStopped, rig.Doc().Task);
    EXPECT_EQ("", Sent(0));
  }
  EXPECT_EQ(-1, StartVoiceUpload(rig.Eng(), 0, nullptr));
}

TEST_F(Upload, AnUnreadableFileStopsOnlyItsOwnPhone) {
  rig.Doc().Task = TaskDone;
  const std::string good = File("good.wav", Pattern(600, 1));
  EXPECT_EQ(0, StartVoiceUpload(rig.Eng(), 0, good.c_str()));
  EXPECT_EQ(-1, StartVoiceUpload(rig.Eng(), 1, (dir_ + "/gone.wav").c_str()));
  EXPECT_EQ(0, StartVoiceUpload(rig.Eng(), 2, good.c_str()));
  EXPECT_EQ(StepUploadStart, rig.Slot(0).Step);
  EXPECT_EQ(StepReady, rig.Slot(1).Step);
  EXPECT_EQ(StepUploadStart, rig.Slot(2).Step);
  EXPECT_EQ(UploadingVoice, rig.Doc().Task);
  EXPECT_TRUE(rig.Ui().HasMessage("读录音文件失败!"));
}

}  // namespace
}  // namespace callforge::test
