// Settling outbound and incoming rows at the end of a call, the WAV file they leave, and keys.
#include "records/call_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;

// Recordings go to the current directory: each test runs in a scratch one.
class CallRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "callforge-rec-XXXXXX");
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir = pattern;
    old = fs::current_path();
    fs::current_path(dir);
    rig.Time().SetLocalStart(2024, 3, 5, 9, 7, 2);
    rig.Start();
    rig.Doc().OutCount = 10;
  }
  void TearDown() override {
    fs::current_path(old);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void Record(const std::string& text) {
    DeviceSlot& s = rig.Slot(1);
    ClearRecording(s);
    AppendRecording(s, reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<uint32_t>(text.size()));
  }
  CallRecord& Out(uint32_t row) { return rig.Doc().OutRecord(row); }
  CallRecord& In(uint32_t row) { return rig.Doc().InRecord(row); }

  FakePortDriver ports;
  Rig rig{ports};
  std::string dir;
  fs::path old;
};

TEST_F(CallRecords, OutboundFinalStatus) {
  struct Case {
    uint8_t before, after;
    bool file;
  };
  const Case cases[] = {
      {NotCalled, Failed, false},  {Dialing, Failed, false},      {Alerting, NoAnswer, false},
      {Talking, Succeeded, true},  {Succeeded, Succeeded, false}, {Failed, Failed, false},
      {NoAnswer, NoAnswer, false},
  };
  rig.Doc().Settings.VoiceRecord = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.before));
    for (const auto& f : Files()) fs::remove(f);
    std::strcpy(Out(4).Number, "123456");
    Out(4).Status = c.before;
    rig.Slot(1).OutRow = 4;
    EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 1));
    EXPECT_EQ(c.after, Out(4).Status);
    EXPECT_EQ(c.file ? std::vector<std::string>{"CallOut_123456_2024-03-05_09-07-02.wav"}
                     : std::vector<std::string>{},
              Files());
  }
}

TEST_F(CallRecords, NoFileWithoutVoiceRecord) {
  for (uint8_t voice : {0, 2}) {
    rig.Doc().Settings.VoiceRecord = voice;
    Out(0).Status = Talking;
    rig.Slot(0).OutRow = 0;
    WriteCallOutRecord(rig.Eng(), 0);
    EXPECT_EQ(Succeeded, Out(0).Status);
    In(0).Status = InTalking;
    rig.Slot(0).InRow = 0;
    WriteCallInRecord(rig.Eng(), 0);
    EXPECT_EQ(InAnswered, In(0).Status);
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(CallRecords, OutboundRefusals) {
  Out(10).Status = Talking;
  rig.Slot(0).OutRow = 10;  // the list holds rows 0..9
  EXPECT_EQ(-1, WriteCallOutRecord(rig.Eng(), 0));
  EXPECT_EQ(Talking, Out(10).Status);
  EXPECT_EQ(-1, WriteCallOutRecord(rig.Eng(), 3));
  rig.Slot(0).OutRow = 123456;
  EXPECT_EQ(-1, WriteCallOutRecord(rig.Eng(), 0));
}

TEST_F(CallRecords, IncomingFinalStatus) {
  rig.Doc().Settings.VoiceRecord = 1;
  rig.Slot(2).InRow = 7;
  std::strcpy(In(7).Number, "+8613900001111");
  In(7).Status = InRinging;
  EXPECT_EQ(0, WriteCallInRecord(rig.Eng(), 2));
  EXPECT_EQ(InMissed, In(7).Status);
  EXPECT_TRUE(Files().empty());  // a missed call has nothing to record

  for (uint8_t st : {InAnswering, InTalking}) {
    In(7).Status = st;
    rig.Time().NowMs += 1000;
    EXPECT_EQ(0, WriteCallInRecord(rig.Eng(), 2));
    EXPECT_EQ(InAnswered, In(7).Status);
  }
  EXPECT_EQ((std::vector<std::string>{"CallIn_+8613900001111_2024-03-05_09-07-03.wav",
                                      "CallIn_+8613900001111_2024-03-05_09-07-04.wav"}),
            Files());

  // Any other status is reported and left alone.
  for (uint8_t st : {NotCalled, Talking, InAnswered, InMissed}) {
    In(7).Status = st;
    rig.Ui().Messages.clear();
    EXPECT_EQ(0, WriteCallInRecord(rig.Eng(), 2));
    EXPECT_EQ(st, In(7).Status);
    ASSERT_EQ(1u, rig.Ui().Messages.size());
    EXPECT_EQ("WriteCallInRecord() valid status!", rig.Ui().Messages[0].Text);
  }

  rig.Slot(2).InRow = 10000;
  rig.Ui().Messages.clear();
  EXPECT_EQ(-1, WriteCallInRecord(rig.Eng(), 2));
  EXPECT_EQ(-1, WriteCallInRecord(rig.Eng(), 3));
  EXPECT_TRUE(rig.Ui().Messages.empty());
}

TEST_F(CallRecords, RecordingBecomesTheFile) {
  rig.Doc().Settings.VoiceRecord = 1;
  Record("+NTALK: 2\r\n+NRECD: 3\r\nAQID\r\n\r\n");
  std::strcpy(Out(1).Number, "555");
  Out(1).Status = Talking;
  rig.Slot(1).OutRow = 1;
  WriteCallOutRecord(rig.Eng(), 1);
  const auto f = dir + "/CallOut_555_2024-03-05_09-07-02.wav";
  ASSERT_EQ(47u, fs::file_size(f));
}

TEST_F(CallRecords, CallerNumberCannotChooseTheFolder) {
  rig.Doc().Settings.VoiceRecord = 1;
  struct Case {
    const char* number;
    const char* safe;
  };
  const Case cases[] = {
      {"../../tmp/x", "______tmp_x"}, {"/etc/passwd", "_etc_passwd"},
      {"12\001\0333 4", "12__3_4"},  // control bytes and a blank
      {"*#+-09azAZ", "*#+-09azAZ"},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    for (const auto& f : Files()) fs::remove(f);
    std::memset(In(3).Number, 0, sizeof(In(3).Number));
    std::strcpy(In(3).Number, c.number);
    In(3).Status = InTalking;
    rig.Slot(0).InRow = 3;
    WriteCallInRecord(rig.Eng(), 0);
    EXPECT_STREQ(c.number, In(3).Number);  // the record keeps what was received
    EXPECT_EQ(
        std::vector<std::string>{std::string("CallIn_") + c.safe + "_2024-03-05_09-07-02.wav"},
        Files());
  }
}

TEST_F(CallRecords, UnwritableFileStillSettlesTheRow) {
  rig.Doc().Settings.VoiceRecord = 1;
  fs::create_directory("CallOut_777_2024-03-05_09-07-02.wav");  // a folder in the way
  std::strcpy(Out(2).Number, "777");
  Out(2).Status = Talking;
  rig.Slot(0).OutRow = 2;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 0));
  EXPECT_EQ(Succeeded, Out(2).Status);
  EXPECT_TRUE(rig.Ui().HasMessage("写WAVE文件失败!"));
}

TEST(AppendKey, KeepsTwentyValidKeys) {
  char keys[kKeysSize] = {};
  EXPECT_EQ(-1, AppendKey(keys, 'A'));
  EXPECT_EQ(-1, AppendKey(keys, ' '));
  EXPECT_EQ(-1, AppendKey(keys, '\0'));
  const std::string valid = "0123456789*#98765432";
  for (char k : valid) EXPECT_EQ(0, AppendKey(keys, k));
  EXPECT_EQ(valid, std::string(keys));
  EXPECT_EQ(-1, AppendKey(keys, '1'));  // the 21st
  EXPECT_EQ(valid, std::string(keys));
  EXPECT_EQ('\0', keys[20]);
}

}  // namespace
}  // namespace callforge::test
