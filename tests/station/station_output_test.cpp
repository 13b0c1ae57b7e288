// What the station writes: a call's line for a person and as JSON, the status line that a
// terminal keeps below the event lines, and texts cut to a terminal's width.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/gbk.h"
#include "records/wave_file.h"
#include "station/station_output.h"

namespace callforge::test {
namespace {

// Everything written to a stream by act.
template <class F>
std::string Captured(F act, std::FILE*& stream) {
  stream = std::tmpfile();
  act();
  std::fflush(stream);
  std::string text(static_cast<size_t>(std::ftell(stream)), '\0');
  std::rewind(stream);
  const size_t got = std::fread(text.data(), 1, text.size(), stream);
  std::fclose(stream);
  text.resize(got);
  return text;
}

CallRecord AnsweredCall() {
  CallRecord rec{};
  std::strcpy(rec.Number, Utf8ToGbk("13800138000").c_str());
  rec.Status = Succeeded;
  rec.TalkSeconds = 12;
  rec.StartTime = {2026, 12, 16, 9, 5, 7};
  std::strcpy(rec.Keys, "1#");
  std::strcpy(rec.Recording, "CallOut_13800138000_2026-12-16_09-05-21.wav");
  rec.Port = 4;
  return rec;
}

TEST(StationOutput, ACallIsOneLineForAPersonAndOneObjectForAScript) {
  std::FILE* out = nullptr;
  const std::string line = Captured(
      [&] {
        StationOutput o(out, stderr, false, false);
        o.Call(true, 3, AnsweredCall());
      },
      out);
  EXPECT_EQ(line,
            "2026-12-16 09:05:07 COM4 13800138000 呼叫成功 12s keys 1# "
            "CallOut_13800138000_2026-12-16_09-05-21.wav\n");

  CallRecord in = AnsweredCall();
  std::strcpy(in.Number, Utf8ToGbk("张三").c_str());  // a caller's name, GBK from the phone
  in.Status = InAnswered;
  const std::string json = Captured(
      [&] {
        StationOutput o(out, stderr, true, true);  // --json never draws a status line
        o.SetStatus("任务: 运行中");
        o.Call(false, 0, in);
      },
      out);
  ASSERT_EQ(json.back(), '\n');
  const nlohmann::json j = nlohmann::json::parse(json);
  EXPECT_EQ(j["event"], "call");
  EXPECT_EQ(j["direction"], "in");
  EXPECT_EQ(j["number"], "张三");
  EXPECT_EQ(j["status"], "已接听");
  EXPECT_EQ(j["code"], InAnswered);
  EXPECT_EQ(j["port"], 4);
  EXPECT_EQ(j["talk_seconds"], 12);
  EXPECT_EQ(j["keys"], "1#");
  EXPECT_EQ(j["time"], "2026-12-16 09:05:07");
  EXPECT_FALSE(j.contains("row"));
}

// A call shorter than RecordDelay leaves a recording of no audio (a WAV header alone): its line
// and its JSON event say so; a recording with audio is named alone.
TEST(StationOutput, ARecordingWithoutAudioIsSaidToBeSo) {
  char folder[] = "/tmp/callforge-out-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  for (size_t audio : {size_t{0}, size_t{800}}) {
    std::FILE* f = CreateWaveFile("CallOut_13800138000_2026-12-16_09-05-21.wav");
    ASSERT_NE(f, nullptr);
    const std::string pcm(audio, '\x02');
    if (audio) AppendWaveData(f, reinterpret_cast<const uint8_t*>(pcm.data()), audio);
    ASSERT_TRUE(CloseWaveFile(f));
    std::FILE* out = nullptr;
    const std::string line = Captured(
        [&] {
          StationOutput o(out, stderr, false, false);
          o.Call(true, 3, AnsweredCall());
        },
        out);
    const std::string json = Captured(
        [&] {
          StationOutput o(out, stderr, true, false);
          o.Call(true, 3, AnsweredCall());
        },
        out);
    const nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j["recording"], "CallOut_13800138000_2026-12-16_09-05-21.wav");
    if (audio == 0) {
      EXPECT_EQ(line,
                "2026-12-16 09:05:07 COM4 13800138000 呼叫成功 12s keys 1# "
                "CallOut_13800138000_2026-12-16_09-05-21.wav (无音频)\n");
      EXPECT_EQ(j["recording_audio"], false);
      EXPECT_EQ(j["recording_note"], "无音频");
    } else {
      EXPECT_EQ(line,
                "2026-12-16 09:05:07 COM4 13800138000 呼叫成功 12s keys 1# "
                "CallOut_13800138000_2026-12-16_09-05-21.wav\n");
      EXPECT_EQ(j["recording_audio"], true);
      EXPECT_FALSE(j.contains("recording_note"));
    }
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(folder);
}

TEST(StationOutput, BytesThatAreNoUtf8StillMakeAJsonLine) {
  std::FILE* out = nullptr;
  const std::string text = Captured(
      [&] {
        StationOutput o(out, stderr, true, false);
        o.ListLoaded("list\xff\xfe.txt", 3, 1);
      },
      out);
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["file"], "list\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(j["skipped_lines"], 1);
}

TEST(StationOutput, OnATerminalTheStatusLineStaysBelowTheEventLines) {
  std::FILE* out = nullptr;
  const std::string text = Captured(
      [&] {
        StationOutput o(out, stderr, false, true);
        o.SetStatus("任务: 运行中  总数: 3");
        o.SetStatus("任务: 运行中  总数: 3");  // unchanged: not drawn again
        o.Call(true, 0, AnsweredCall());
        o.ClearStatus();
      },
      out);
  const std::string erase = "\r\033[K";
  const std::string status = "任务: 运行中  总数: 3";
  const std::string call =
      "2026-12-16 09:05:07 COM4 13800138000 呼叫成功 12s keys 1# "
      "CallOut_13800138000_2026-12-16_09-05-21.wav\n";
  EXPECT_EQ(text, erase + status + erase + call + erase + status + erase);

  const std::string plain = Captured(
      [&] {
        StationOutput o(out, stderr, false, false);
        o.SetStatus(status);
        o.Call(true, 0, AnsweredCall());
      },
      out);
  EXPECT_EQ(plain, call);  // not a terminal: the event lines alone
}

TEST(StationOutput, TextIsCutToTheColumnsATerminalShows) {
  EXPECT_EQ(DisplayWidth("COM3 呼叫成功"), 13u);
  EXPECT_EQ(FitToWidth("COM3 呼叫成功", 9), "COM3 呼叫");
  EXPECT_EQ(FitToWidth("COM3 呼叫成功", 10), "COM3 呼叫");  // never half a wide character
  EXPECT_EQ(FitToWidth("COM3 呼叫成功", 40), "COM3 呼叫成功");
  EXPECT_EQ(FitToWidth("ab", 0), "");
}

}  // namespace
}  // namespace callforge::test
