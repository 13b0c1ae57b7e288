// A recording of a call that ended before the recorder started (a call shorter than
// RecordDelay) is a WAV header and no audio: the file stays, and the report's row says "无音频"
// beside its name; a recording with audio, or one whose file is not here, is named alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/records.h"
#include "files_temp_dir.h"
#include "records/call_report.h"
#include "records/wave_file.h"

namespace callforge::test {
namespace {

namespace fs = std::filesystem;

class SilentRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.Path());  // recordings are named relative to the working folder
  }
  void TearDown() override { fs::current_path(old_); }
  // A settled recording of bytes of audio, as the engine leaves it.
  static void Record(const char* name, size_t bytes) {
    std::FILE* f = CreateWaveFile(name);
    ASSERT_NE(f, nullptr);
    const std::string pcm(bytes, '\x01');
    if (bytes) {
      ASSERT_TRUE(AppendWaveData(f, reinterpret_cast<const uint8_t*>(pcm.data()), bytes));
    }
    ASSERT_TRUE(CloseWaveFile(f));
  }
  files::TempDir dir_;
  fs::path old_;
};

TEST_F(SilentRecording, TheReportSaysNoAudioBesideTheName) {
  Record("CallOut_1_short.wav", 0);
  Record("CallOut_2_long.wav", 1600);
  EXPECT_EQ(fs::file_size("CallOut_1_short.wav"), kWaveHeaderSize);
  EXPECT_TRUE(IsSilentRecording("CallOut_1_short.wav"));
  EXPECT_FALSE(IsSilentRecording("CallOut_2_long.wav"));
  EXPECT_FALSE(IsSilentRecording("CallOut_3_gone.wav"));
  EXPECT_FALSE(IsSilentRecording(""));

  auto doc = std::make_unique<CCallforgeDoc>();
  const char* const names[] = {"CallOut_1_short.wav", "CallOut_2_long.wav", "CallOut_3_gone.wav",
                               ""};
  for (uint32_t r = 0; r < 4; ++r) {
    CallRecord& rec = doc->OutRecord(r);
    std::snprintf(rec.Number, sizeof rec.Number, "1380000000%u", r);
    rec.Status = Succeeded;
    rec.TalkSeconds = r == 0 ? 12 : 45;
    std::snprintf(rec.Recording, sizeof rec.Recording, "%s", names[r]);
  }
  doc->OutCount = 4;
  const CallReportTable table = CollectCallReport(*doc, true);
  ASSERT_EQ(table.Rows.size(), 4u);
  const size_t column = 5;
  ASSERT_EQ(table.Header[column], "录音文件");
  EXPECT_EQ(table.Rows[0][column], "CallOut_1_short.wav (无音频)");
  EXPECT_EQ(table.Rows[1][column], "CallOut_2_long.wav");
  EXPECT_EQ(table.Rows[2][column], "CallOut_3_gone.wav");
  EXPECT_EQ(table.Rows[3][column], "");
  EXPECT_EQ(fs::file_size("CallOut_1_short.wav"), kWaveHeaderSize);  // the file stays
}

}  // namespace
}  // namespace callforge::test
