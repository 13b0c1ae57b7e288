// Settling outbound and incoming rows at the end of a call, the WAV file they leave, and keys.
#include "records/call_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "records/wave_file.h"
#include "support/fake_port_driver.h"
#include "support/rig.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;

// Sets a file's last write to 2024-03-05 hh:mm:ss local time.
void SetModified(const char* path, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const timeval times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  ASSERT_EQ(0, utimes(path, times));
}

// A provisional file as a killed program leaves it: the header with zero sizes, then audio.
void WriteCutOffRecording(const char* path, const std::string& audio) {
  std::FILE* f = CreateWaveFile(path);
  ASSERT_NE(nullptr, f);
  AppendWaveData(f, reinterpret_cast<const uint8_t*>(audio.data()), audio.size());
  std::fclose(f);
}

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
  // A call on slot 1 whose phone streamed these decoded blocks.
  void Record(const std::vector<std::string>& blocks) {
    ResetRecording(rig.Eng(), 1);
    MoveToStep(rig.Eng(), 1, StepTalk);
    for (const auto& pcm : blocks)
      RecordAudioBlock(rig.Eng(), 1, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static uint32_t Le32(const std::string& s, size_t at) {
    return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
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
  std::strcpy(rig.Doc().Ports[1].DialNumber, "555");
  Record({"\x01\x02\x03", "abcd"});
  // While the call goes on the audio is already on disk, under the provisional name.
  EXPECT_EQ((std::vector<std::string>{"CallOut_555.part2"}), Files());
  EXPECT_EQ(std::string("\x01\x02\x03") + "abcd", Read("CallOut_555.part2").substr(44));
  std::strcpy(Out(1).Number, "555");
  Out(1).Status = Talking;
  rig.Slot(1).OutRow = 1;
  rig.Time().NowMs += 61000;  // named after the end of the call
  WriteCallOutRecord(rig.Eng(), 1);
  EXPECT_EQ((std::vector<std::string>{"CallOut_555_2024-03-05_09-08-03.wav"}), Files());
  EXPECT_STREQ("CallOut_555_2024-03-05_09-08-03.wav", Out(1).Recording);
  const std::string f = Read("CallOut_555_2024-03-05_09-08-03.wav");
  ASSERT_EQ(51u, f.size());
  EXPECT_EQ(43u, Le32(f, 4));
  EXPECT_EQ(7u, Le32(f, 40));
  // Audio that still comes after the call was settled is nobody's: no new file.
  RecordAudioBlock(rig.Eng(), 1, reinterpret_cast<const uint8_t*>("zz"), 2);
  EXPECT_EQ(1u, Files().size());
}

TEST_F(CallRecords, WriteFailureMidCallIsReportedOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  rig.Doc().Settings.VoiceRecord = 1;
  std::strcpy(rig.Doc().Ports[1].DialNumber, "555");
  Record({"\x01\x02\x03"});
  ASSERT_EQ(RecordingOpen, rig.Slot(1).RecordingState);
  // The disk fills up under the call.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, full);
  std::setvbuf(full, nullptr, _IONBF, 0);
  std::FILE* real = rig.Slot(1).RecordingFile;
  rig.Slot(1).RecordingFile = full;
  for (int i = 0; i < 3; ++i)
    RecordAudioBlock(rig.Eng(), 1, reinterpret_cast<const uint8_t*>("abcd"), 4);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("写WAVE文件失败!", rig.Ui().Messages[0].Text);
  EXPECT_EQ(1, rig.Ui().Messages[0].Slot);
  std::fclose(full);
  rig.Slot(1).RecordingFile = real;
  // The call is settled as always, and what was written before the failure is kept.
  std::strcpy(Out(1).Number, "555");
  Out(1).Status = Talking;
  rig.Slot(1).OutRow = 1;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 1));
  EXPECT_EQ(Succeeded, Out(1).Status);
  EXPECT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("\x01\x02\x03", Read("CallOut_555_2024-03-05_09-07-02.wav").substr(44));
}

TEST_F(CallRecords, ProvisionalFilesOfAnEarlierRunAreSettled) {
  WriteCutOffRecording("CallIn_10086.part1", "123456");
  SetModified("CallIn_10086.part1", 8, 30, 15);
  // Names that are not provisional recordings of ours stay as they are.
  for (const char* other : {"CallOut_1.part4", "notes.part1", "CallUp_1.part1", "x.wav"})
    std::ofstream(other) << "x";
  // One whose header never got written (an earlier version left such files) holds no audio.
  std::ofstream("CallOut_2.part3") << "RIFF";
  EXPECT_EQ(1, RepairRecordings());
  EXPECT_EQ((std::vector<std::string>{"CallIn_10086_2024-03-05_08-30-15.wav", "CallOut_1.part4",
                                      "CallUp_1.part1", "notes.part1", "x.wav"}),
            Files());
  const std::string f = Read("CallIn_10086_2024-03-05_08-30-15.wav");
  ASSERT_EQ(50u, f.size());
  EXPECT_EQ(42u, Le32(f, 4));
  EXPECT_EQ(6u, Le32(f, 40));
  EXPECT_EQ("123456", f.substr(44));
}

// The file turns unwritable before the call ends, so its header cannot be completed: it keeps
// its provisional name for the repair instead of a final name with zero sizes, and a later call
// of the same number on the same phone neither overwrites it nor loses its own audio.
TEST_F(CallRecords, ARecordingWhoseHeaderCannotBeCompletedIsLeftForTheRepair) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  rig.Doc().Settings.VoiceRecord = 1;
  std::strcpy(rig.Doc().Ports[1].DialNumber, "555");
  Record({"abc"});
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, full);
  std::setvbuf(full, nullptr, _IONBF, 0);
  std::fclose(rig.Slot(1).RecordingFile);
  rig.Slot(1).RecordingFile = full;
  std::strcpy(Out(1).Number, "555");
  Out(1).Status = Talking;
  rig.Slot(1).OutRow = 1;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 1));
  EXPECT_EQ(Succeeded, Out(1).Status);
  EXPECT_STREQ("", Out(1).Recording) << "no file of that name holds the call";
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ("写WAVE文件失败!", rig.Ui().Messages[0].Text);
  EXPECT_EQ((std::vector<std::string>{"CallOut_555.part2"}), Files());

  // The next call of that number on that phone: the one left behind is completed first.
  SetModified("CallOut_555.part2", 8, 30, 15);
  Record({"xyz"});
  std::strcpy(Out(2).Number, "555");
  Out(2).Status = Talking;
  rig.Slot(1).OutRow = 2;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 1));
  EXPECT_EQ((std::vector<std::string>{"CallOut_555_2024-03-05_08-30-15.wav",
                                      "CallOut_555_2024-03-05_09-07-02.wav"}),
            Files());
  const std::string first = Read("CallOut_555_2024-03-05_08-30-15.wav");
  EXPECT_EQ("abc", first.substr(44));
  EXPECT_EQ(3u, Le32(first, 40));
  EXPECT_EQ("xyz", Read("CallOut_555_2024-03-05_09-07-02.wav").substr(44));
  EXPECT_EQ(1u, rig.Ui().Messages.size());
}

// Two recordings that would take one name (one number on two phones, ending in the same
// second) each keep their own file, and a file already there stays as it is.
TEST_F(CallRecords, RecordingsThatWouldShareANameEachKeepTheirOwn) {
  rig.Doc().Settings.VoiceRecord = 1;
  const std::string stamp = "CallOut_555_2024-03-05_09-07-02";
  std::ofstream(stamp + ".wav") << "earlier";
  for (unsigned slot : {0u, 1u}) {
    std::strcpy(rig.Doc().Ports[slot].DialNumber, "555");
    ResetRecording(rig.Eng(), slot);
    MoveToStep(rig.Eng(), slot, StepTalk);
    const std::string pcm(4 + slot, static_cast<char>('a' + slot));
    RecordAudioBlock(rig.Eng(), slot, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  }
  for (unsigned slot : {0u, 1u}) {
    std::strcpy(Out(slot).Number, "555");
    Out(slot).Status = Talking;
    rig.Slot(slot).OutRow = slot;
    EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), slot));
  }
  EXPECT_EQ(stamp + "_2.wav", std::string(Out(0).Recording));
  EXPECT_EQ(stamp + "_3.wav", std::string(Out(1).Recording));
  EXPECT_EQ((std::vector<std::string>{stamp + ".wav", stamp + "_2.wav", stamp + "_3.wav"}),
            Files());
  EXPECT_EQ("earlier", Read(stamp + ".wav"));
  EXPECT_EQ("aaaa", Read(Out(0).Recording).substr(44));
  EXPECT_EQ("bbbbb", Read(Out(1).Recording).substr(44));
  EXPECT_TRUE(rig.Ui().Messages.empty());
}

// Two incoming calls without a caller number, cut off in the same second on two phones, and a
// recording settled under their name before: the repair loses none of the three.
TEST_F(CallRecords, TheRepairGivesEachCutOffRecordingItsOwnName) {
  const std::string stamp = "CallIn__2024-03-05_08-30-15";
  std::ofstream(stamp + ".wav") << "earlier";
  for (const char* part : {"CallIn_.part1", "CallIn_.part3"}) {
    WriteCutOffRecording(part, part);
    SetModified(part, 8, 30, 15);
  }
  EXPECT_EQ(2, RepairRecordings());
  EXPECT_EQ((std::vector<std::string>{stamp + ".wav", stamp + "_2.wav", stamp + "_3.wav"}),
            Files());
  EXPECT_EQ("earlier", Read(stamp + ".wav"));
  std::vector<std::string> audio = {Read(stamp + "_2.wav").substr(44),
                                    Read(stamp + "_3.wav").substr(44)};
  std::sort(audio.begin(), audio.end());
  EXPECT_EQ((std::vector<std::string>{"CallIn_.part1", "CallIn_.part3"}), audio);
}

// The sizes of a recording longer than a WAV file can describe stop at the largest the header
// holds; they never wrap round to a few bytes. The file is sparse: nothing of 4 GiB is written.
TEST_F(CallRecords, SizesOfARecordingPastTheWaveLimitDoNotWrap) {
  constexpr uint64_t kPast = 44 + 0xFFFFFFFFull + 1000;
  rig.Doc().Settings.VoiceRecord = 1;
  std::strcpy(rig.Doc().Ports[1].DialNumber, "555");
  Record({"ab"});
  ASSERT_EQ(0, ftruncate(fileno(rig.Slot(1).RecordingFile), kPast));
  std::strcpy(Out(1).Number, "555");
  Out(1).Status = Talking;
  rig.Slot(1).OutRow = 1;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 1));
  ASSERT_STREQ("CallOut_555_2024-03-05_09-07-02.wav", Out(1).Recording);
  // The repair of a cut-off recording past the limit, the same.
  WriteCutOffRecording("CallIn_1.part1", "cd");
  ASSERT_EQ(0, truncate("CallIn_1.part1", kPast));
  SetModified("CallIn_1.part1", 8, 30, 15);
  EXPECT_EQ(1, RepairRecordings());
  for (const char* name :
       {"CallOut_555_2024-03-05_09-07-02.wav", "CallIn_1_2024-03-05_08-30-15.wav"}) {
    SCOPED_TRACE(name);
    std::string header(44, '\0');
    std::ifstream(name, std::ios::binary).read(header.data(), 44);
    EXPECT_EQ(kWaveDataMax, Le32(header, 40));
    EXPECT_EQ(kWaveDataMax + 36, Le32(header, 4));
  }
}

// A call longer than a WAV file holds: the recording stops at the limit with one message, the
// call goes on, and what was kept is settled with sizes that fit. The counted size is put near
// the limit and the file made sparse to match, so nothing of 4 GiB is written.
TEST_F(CallRecords, ARecordingEndsAtTheWaveLimitWithOneMessage) {
  rig.Doc().Settings.VoiceRecord = 1;
  std::strcpy(rig.Doc().Ports[1].DialNumber, "555");
  Record({"ab"});
  DeviceSlot& s = rig.Slot(1);
  ASSERT_EQ(2u, s.RecordingBytes);
  s.RecordingBytes = kWaveDataMax - 4;
  ASSERT_EQ(0, ftruncate(fileno(s.RecordingFile), 44 + uint64_t{kWaveDataMax} - 4));
  ASSERT_EQ(0, fseek(s.RecordingFile, 0, SEEK_END));
  for (int i = 0; i < 3; ++i)
    RecordAudioBlock(rig.Eng(), 1, reinterpret_cast<const uint8_t*>("0123456789"), 10);
  ASSERT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ(kRecordingFullText, rig.Ui().Messages[0].Text);
  EXPECT_EQ(1, rig.Ui().Messages[0].Slot);

  std::strcpy(Out(1).Number, "555");
  Out(1).Status = Talking;
  rig.Slot(1).OutRow = 1;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 1));
  EXPECT_EQ(Succeeded, Out(1).Status);
  ASSERT_STREQ("CallOut_555_2024-03-05_09-07-02.wav", Out(1).Recording);
  EXPECT_EQ(1u, rig.Ui().Messages.size());
  EXPECT_EQ(44 + uint64_t{kWaveDataMax}, fs::file_size(Out(1).Recording));
  std::ifstream in(Out(1).Recording, std::ios::binary);
  std::string header(44, '\0'), tail(4, '\0');
  in.read(header.data(), 44);
  in.seekg(-4, std::ios::end);
  in.read(tail.data(), 4);
  EXPECT_EQ("0123", tail) << "the audio up to the limit is kept";
  EXPECT_EQ(kWaveDataMax, Le32(header, 40));
  EXPECT_EQ(kWaveDataMax + 36, Le32(header, 4));
  // The next call on the phone records from nothing again.
  Record({"cd"});
  EXPECT_EQ(2u, rig.Slot(1).RecordingBytes);
  EXPECT_EQ(1u, rig.Ui().Messages.size());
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
  fs::create_directory("CallOut_777.part1");  // a folder in the way
  std::strcpy(Out(2).Number, "777");
  Out(2).Status = Talking;
  rig.Slot(0).OutRow = 2;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 0));
  EXPECT_EQ(Succeeded, Out(2).Status);
  EXPECT_STREQ("", Out(2).Recording);
  EXPECT_TRUE(rig.Ui().HasMessage("写WAVE文件失败!"));
  EXPECT_TRUE(fs::is_directory("CallOut_777.part1"));
  // In the way of the final name, a folder is a name taken like any other.
  fs::create_directory("CallOut_777_2024-03-05_09-07-02.wav");
  rig.Ui().Messages.clear();
  fs::remove("CallOut_777.part1");
  Out(2).Status = Talking;
  EXPECT_EQ(0, WriteCallOutRecord(rig.Eng(), 0));
  EXPECT_STREQ("CallOut_777_2024-03-05_09-07-02_2.wav", Out(2).Recording);
  EXPECT_TRUE(rig.Ui().Messages.empty());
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
