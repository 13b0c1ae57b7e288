// What the station writes: a call's line for a person and as JSON, the status line that a
// terminal keeps below the event lines, and texts cut to a terminal's width.
#include "station/station_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/gbk.h"
#include "records/wave_file.h"
#include "station/station_options.h"
#include "station/station_output.h"
#include "station/station_ui.h"

namespace callforge::test {
namespace {

// Everything written to a stream by act.
template <class F>
std::string Captured(F act, std::FILE*& stream) {
  // stream is a reference and is set before act runs. A StationOutput built inside act through a
  // captured reference therefore writes into this temporary file.
  stream = std::tmpfile();
  act();
  std::fflush(stream);
  // After the flush, ftell gives the number of bytes written. The text is read back from the start
  // and cut to the bytes actually read.
  std::string text(static_cast<size_t>(std::ftell(stream)), '\0');
  std::rewind(stream);
  const size_t got = std::fread(text.data(), 1, text.size(), stream);
  // Closing removes the temporary file, so each Captured call starts from an empty file of its
  // own.
  std::fclose(stream);
  text.resize(got);
  return text;
}

// Calls elsewhere in this file pass 3 or 0 as Call's second argument, yet print COM4. The COM
// number comes from Port here, not from that argument.
CallRecord AnsweredCall() {
  CallRecord rec{};
  // The number is stored in GBK, the form the record keeps it in.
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
        // The flags are (JSON, terminal), as the comments at the other calls show. Here it is
        // plain text and not a terminal, so only the call line appears.
        StationOutput o(out, stderr, false, false);
        o.Call(true, 3, AnsweredCall());
      },
      out);
  EXPECT_EQ(line,
            "2026-12-16 09:05:07 COM4 13800138000 呼叫成功 12s keys 1# "
            "CallOut_13800138000_2026-12-16_09-05-21.wav\n");

  CallRecord in = AnsweredCall();
  // A caller's name in GBK must come out as UTF-8 in the JSON.
  std::strcpy(in.Number, Utf8ToGbk("张三").c_str());  // a caller's name, GBK from the phone
  in.Status = InAnswered;
  const std::string json = Captured(
      [&] {
        StationOutput o(out, stderr, true, true);  // --json never draws a status line
        // In JSON mode the status is not drawn, so the only line before the call is the start
        // event.
        o.SetStatus("任务: 运行中");
        o.Call(false, 0, in);
      },
      out);
  ASSERT_EQ(json.back(), '\n');
  // This skips the first line, the start event.
  const nlohmann::json j = nlohmann::json::parse(json.substr(json.find('\n') + 1));
  EXPECT_EQ(j["event"], "call");
  EXPECT_EQ(j["direction"], "in");
  EXPECT_EQ(j["number"], "张三");
  EXPECT_EQ(j["state"], "answered");
  EXPECT_EQ(j["label"], "已接听");
  EXPECT_EQ(j["status"], "已接听");
  EXPECT_EQ(j["code"], InAnswered);
  EXPECT_EQ(j["port"], 4);
  EXPECT_EQ(j["talk_seconds"], 12);
  EXPECT_EQ(j["keys"], "1#");
  // Only the date and time are compared, so the offset, which depends on the local time zone, does
  // not matter.
  EXPECT_EQ(j["started"].get<std::string>().substr(0, 19), "2026-12-16T09:05:07");
  EXPECT_FALSE(j.contains("row"));
}

// A call shorter than RecordDelay leaves a recording of no audio (a WAV header alone): its line
// and its JSON event say so; a recording with audio is named alone.
TEST(StationOutput, ARecordingWithoutAudioIsSaidToBeSo) {
  // mkdtemp needs a writable array that ends in XXXXXX. The working directory moves there so that
  // the relative recording name resolves to the file written below.
  char folder[] = "/tmp/callforge-out-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  // The first round writes a WAV with no data, the second writes one with 800 bytes of audio.
  for (size_t audio : {size_t{0}, size_t{800}}) {
    std::FILE* f = CreateWaveFile("CallOut_13800138000_2026-12-16_09-05-21.wav");
    ASSERT_NE(f, nullptr);
    const std::string pcm(audio, '\x02');
    // With 0 bytes nothing is appended, and the file holds only the header.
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
    // The first line is the stream's start event; the call's comes after it.
    const nlohmann::json j = nlohmann::json::parse(json.substr(json.find('\n') + 1));
    EXPECT_EQ(j["event"], "call");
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
  // The old directory is restored before the folder is removed, so later tests do not run inside a
  // deleted directory.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(folder);
}

TEST(StationOutput, BytesThatAreNoUtf8StillMakeAJsonLine) {
  std::FILE* out = nullptr;
  const std::string text = Captured(
      [&] {
        StationOutput o(out, stderr, true, false);
        // 0xff and 0xfe cannot appear in UTF-8. ListFacts{1} shows up as skipped_lines 1.
        o.ListLoaded("list\xff\xfe.txt", 3, ListFacts{1});
      },
      out);
  // Exceptions are off, so text that fails to parse gives a discarded value, and the assert then
  // prints the text.
  const nlohmann::json j = nlohmann::json::parse(text.substr(text.find('\n') + 1), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  // Each of the two bad bytes becomes the same three-byte sequence, and the valid parts of the
  // name are kept.
  EXPECT_EQ(j["file"], "list\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(j["skipped_lines"], 1);
}

TEST(StationOutput, OnATerminalTheStatusLineStaysBelowTheEventLines) {
  std::FILE* out = nullptr;
  const std::string text = Captured(
      [&] {
        StationOutput o(out, stderr, false, true);
        o.SetStatus("任务: 运行中  总数: 3");
        // Setting the same status text again writes nothing.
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
  // "\r\033[K" returns to the column start and erases the line. The status is taken away before
  // the call line and drawn again after it. ClearStatus then erases it.
  EXPECT_EQ(text, erase + status + erase + call + erase + status + erase);

  const std::string plain = Captured(
      [&] {
        StationOutput o(out, stderr, false, false);
        o.SetStatus(status);
        o.Call(true, 0, AnsweredCall());
      },
      out);
  // When not on a terminal, the status is never written.
  EXPECT_EQ(plain, call);  // not a terminal: the event lines alone
}

TEST(StationOutput, TextIsCutToTheColumnsATerminalShows) {
  // Five narrow columns plus four wide characters at two columns each make 13.
  EXPECT_EQ(DisplayWidth("COM3 呼叫成功"), 13u);
  EXPECT_EQ(FitToWidth("COM3 呼叫成功", 9), "COM3 呼叫");
  // Width 10 would fit only half of the next wide character, so the result stays 9 columns wide.
  EXPECT_EQ(FitToWidth("COM3 呼叫成功", 10), "COM3 呼叫");  // never half a wide character
  EXPECT_EQ(FitToWidth("COM3 呼叫成功", 40), "COM3 呼叫成功");
  EXPECT_EQ(FitToWidth("ab", 0), "");
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(at, end - at), nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << text.substr(at, end - at);
  }
  return lines;
}

// A script's view: the first event gives the format's version; every event has its time with
// the offset; states are stable English words with the window's label (tabs gone) beside them.
TEST(StationOutput, JsonEventsCarryTimeVersionAndStableStates) {
  // Seven events follow the start event, for eight lines in all.
  std::FILE* out = nullptr;
  const std::string text = Captured(
      [&] {
        StationOutput o(out, stderr, true, false);
        o.Phone(3, PortOccupied, false, 0, "", "");
        // Job number 0 leaves out the "job" key and marks the job as not resumed.
        o.JobNew(0);  // no journal: no job number
        o.JobState(TaskRunning);
        o.Dial(3, 5, Utf8ToGbk("13800138000"));
        o.UploadResult(4, PortUploadFailed);
        o.Error(ExitNoPhone, "no phone is ready");
        StationSummary s;
        s.Result = "no_phone";
        o.Summary(s);
      },
      out);
  const std::vector<nlohmann::json> events = JsonLines(text);
  ASSERT_EQ(events.size(), 8u) << text;
  EXPECT_EQ(events[0]["event"], "start");
  EXPECT_EQ(events[0]["format"], kJsonFormatVersion);
  EXPECT_FALSE(events[0]["version"].get<std::string>().empty());
  // The time must have milliseconds and a signed hh:mm offset.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  for (const nlohmann::json& e : events)
    EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), iso)) << e;
  EXPECT_EQ(events[1]["state"], "held");
  EXPECT_EQ(events[1]["label"], "被占用");
  EXPECT_FALSE(events[2].contains("job")) << events[2];
  EXPECT_EQ(events[2]["resumed"], false);
  EXPECT_EQ(events[3]["state"], "running");
  EXPECT_EQ(events[3]["label"], "任务: 运行中");
  EXPECT_EQ(events[4]["event"], "dial");
  EXPECT_EQ(events[4]["number"], "13800138000");
  EXPECT_EQ(events[4]["row"], 5);
  EXPECT_EQ(events[4]["port"], 3);
  EXPECT_EQ(events[5]["state"], "failed");
  EXPECT_EQ(events[5]["label"], "上传失败");
  EXPECT_EQ(events[6]["event"], "error");
  EXPECT_EQ(events[6]["state"], "no_phone");
  EXPECT_EQ(events[6]["exit"], ExitNoPhone);
  EXPECT_EQ(events[7]["state"], "no_phone");
  // The Result "no_phone" is written with a space in "result", and kept as given in "state".
  EXPECT_EQ(events[7]["result"], "no phone");
  for (const nlohmann::json& e : events) EXPECT_EQ(e.dump().find('\t'), std::string::npos) << e;
  // Neither a raw tab nor an escaped one may appear anywhere in the output.
  EXPECT_EQ(text.find("\\t"), std::string::npos) << "a tab in a value";

  // ErrorDocument gives a complete error object without a stream, and it also carries the format
  // version.
  const nlohmann::json doc = nlohmann::json::parse(ErrorDocument(ExitNoCampaign, "no campaign 9"));
  EXPECT_EQ(doc["event"], "error");
  EXPECT_EQ(doc["exit"], ExitNoCampaign);
  EXPECT_EQ(doc["state"], "no_campaign");
  EXPECT_EQ(doc["format"], kJsonFormatVersion);
}

TEST(StationOutput, TimesAreIsoWithTheLocalOffset) {
  // The caller's TZ is saved so that it can be put back, and tzset rereads it, at the end.
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  // In POSIX TZ the sign is inverted, so CST-8 means eight hours ahead of UTC. Epoch 0 plus 250 ms
  // gives 08:00:00.250.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(IsoTime(0, 250), "1970-01-01T08:00:00.250+08:00");
  EXPECT_EQ(IsoCallTime({2026, 12, 16, 9, 5, 7}), "2026-12-16T09:05:07+08:00");
  // An all-zero call time gives an empty string.
  EXPECT_EQ(IsoCallTime({}), "");
  setenv("TZ", "NST+3:30", 1);
  tzset();
  // NST+3:30 is 3:30 behind UTC, which puts epoch 0 at 20:30 the day before. With -1 as the
  // milliseconds, no fraction is printed.
  EXPECT_EQ(IsoTime(0, -1), "1969-12-31T20:30:00-03:30");
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// A reader that went: the station is not killed, writes nothing more there, and says so (and
// its summary) on standard error.
TEST(StationOutput, AClosedStreamIsNotedAndLeftAlone) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end is closed first, so every write to out has no reader.
  close(fds[0]);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  std::FILE* err = nullptr;
  const std::string said = Captured(
      [&] {
        StationOutput o(out, err, false, false);
        EXPECT_FALSE(o.Closed());
        // Closed turns true after the first Call, so the line is pushed to the pipe within Call
        // and not left in the buffer.
        o.Call(true, 0, AnsweredCall());
        EXPECT_TRUE(o.Closed());
        // After that, nothing more goes to out. The summary is said on the error stream with the
        // program's name in front.
        o.Call(true, 1, AnsweredCall());
        StationSummary s;
        s.Result = "stopped";
        o.Summary(s);
      },
      err);
  std::fclose(out);
  EXPECT_NE(said.find("standard output is closed"), std::string::npos) << said;
  EXPECT_NE(said.find("callforge-station: summary stopped: 0 numbers"), std::string::npos) << said;
}

// A narrower terminal: the status line drawn for the old width is taken away whole (a terminal
// that rewraps made rows of it) and drawn again to fit.
TEST(StationOutput, AResizedTerminalGetsItsStatusLineDrawnAgainToFit) {
  std::FILE* out = nullptr;
  const std::string status(50, 'x');
  const std::string text = Captured(
      [&] {
        StationOutput o(out, stderr, false, true);
        // At 80 columns, the 50-character status fits on one row.
        o.Resized(80);
        o.SetStatus(status);
        // At 20 columns, the old status takes up 3 rows. "\033[2A" goes up two rows and "\033[J"
        // clears to the end of the screen. It is then drawn again cut to 19 columns, one less than
        // the width.
        o.Resized(20);
      },
      out);
  EXPECT_EQ(text, "\r\033[K" + status + "\r\033[2A\033[J\r\033[K" + std::string(19, 'x'));
}

TEST(StationOutput, APortIsNamedOncePerMessage) {
  // "COMn: " is put in front unless the message already starts with that port's name. COM45 does
  // not count as COM4, and port 0 leaves the message as it is.
  EXPECT_EQ(NamingPort("话机连续拒绝拨号", 4), "COM4: 话机连续拒绝拨号");
  EXPECT_EQ(NamingPort("COM4 话机连续拒绝拨号, 已停止使用!", 4),
            "COM4 话机连续拒绝拨号, 已停止使用!");
  EXPECT_EQ(NamingPort("COM45 busy", 4), "COM4: COM45 busy");
  EXPECT_EQ(NamingPort("no slot", 0), "no slot");
}

}  // namespace
}  // namespace callforge::test
