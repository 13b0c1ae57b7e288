// The prompt the station stores in the phones: what a phone can hold and play, and a clear
// line for anything else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "station/prompt_check.h"
#include "station_process.h"

namespace callforge::test {
namespace {

TEST(PromptCheck, TakesOnlyWhatAPhoneHoldsAndPlays) {
  ScratchDir dir;
  const std::string fits = MakeWave(8000, 1, 16, (500000 - 44) / 2);  // exactly 500,000 bytes
  ASSERT_EQ(fits.size(), 500000u);
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Says;  // nullptr: accepted
  } cases[] = {
      {"ok.wav", MakeWave(8000, 1, 16, 800), nullptr},
      {"full.wav", fits, nullptr},
      {"big.wav", MakeWave(8000, 1, 16, (500000 - 44) / 2 + 1), "has 500002 bytes"},
      {"rate.wav", MakeWave(16000, 1, 16, 800), "16000 Hz"},
      {"stereo.wav", MakeWave(8000, 2, 16, 800), "2 channels"},
      {"bits.wav", MakeWave(8000, 1, 8, 800), "not 16-bit PCM"},
      {"text.wav", "these are not the bytes of a WAV file at all", "no WAV file"},
      {"empty.wav", "", "no WAV file"},
      {"silent.wav", MakeWave(8000, 1, 16, 0), "holds no sound"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.Name;
    WriteWholeFile(path, c.Bytes);
    uint32_t bytes = 0;
    std::string error;
    const bool ok = CheckPromptFile(path, bytes, error);
    if (!c.Says) {
      EXPECT_TRUE(ok) << c.Name << ": " << error;
      EXPECT_EQ(bytes, c.Bytes.size()) << c.Name;
      continue;
    }
    EXPECT_FALSE(ok) << c.Name;
    EXPECT_NE(error.find(c.Says), std::string::npos) << c.Name << ": " << error;
    EXPECT_NE(error.find(path), std::string::npos) << c.Name << ": " << error;
  }
}

TEST(PromptCheck, AMissingFileOrAFolderIsNamed) {
  ScratchDir dir;
  uint32_t bytes = 0;
  std::string error;
  EXPECT_FALSE(CheckPromptFile(dir / "none.wav", bytes, error));
  EXPECT_NE(error.find("cannot be read: No such file"), std::string::npos) << error;
  EXPECT_FALSE(CheckPromptFile(dir.Path(), bytes, error));
  EXPECT_NE(error.find("is not a file"), std::string::npos) << error;
}

}  // namespace
}  // namespace callforge::test
