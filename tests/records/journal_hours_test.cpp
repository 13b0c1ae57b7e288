// The answered share by hour of the day, from a journal of known calls written through the
// journal's own hooks.
#include "records/journal_hours.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "files_temp_dir.h"
#include "records/journal.h"

namespace callforge::test {
namespace {

using files::TempDir;

CallRecord Call(const char* number, uint8_t status, CallTime start) {
  CallRecord rec{};
  std::snprintf(rec.Number, sizeof rec.Number, "%s", number);
  rec.Status = status;
  rec.StartTime = start;
  return rec;
}

constexpr CallTime At(uint8_t day, uint8_t hour, uint8_t minute) {
  return CallTime{2024, 3, day, hour, minute, 0};
}

// Two jobs on two days: 9 o'clock answers 2 of 4, 14 o'clock 0 of 2, 23 o'clock 1 of 1.
// Incoming calls and a call still under way do not count; a number dialled at 9 and again at 14
// counts in both hours.
class HoursJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(journal.Open(dir.Path(kJournalFileName).c_str(), nullptr));
    DeviceSettings settings{};
    journal.BeginJob("a.txt", "h1", 4, settings, At(4, 8, 0));
    Settle(0, Call("1", Succeeded, At(4, 9, 0)));
    Settle(1, Call("2", NoAnswer, At(4, 9, 30)));
    Settle(2, Call("3", Failed, At(4, 9, 59)));
    Settle(1, Call("2", NoAnswer, At(4, 14, 0)));  // dialled again later
    journal.BeginJob("b.txt", "h2", 3, settings, At(5, 8, 0));
    Settle(0, Call("4", Succeeded, At(5, 9, 5)));
    Settle(1, Call("5", Failed, At(5, 14, 10)));
    Settle(2, Call("6", Succeeded, At(5, 23, 59)));
    // Not settled outbound calls: dialled and still ringing.
    journal.CallDialled(0, 3, 2, Call("6", Dialing, At(5, 10, 0)));
    // Incoming calls.
    journal.CallSettled(false, 1, 4, 0, Call("7", InAnswered, At(5, 10, 0)), At(5, 10, 1));
    journal.CallSettled(false, 1, 4, 1, Call("8", InMissed, At(5, 11, 0)), At(5, 11, 1));
  }
  void Settle(uint32_t row, const CallRecord& rec) {
    journal.CallDialled(1, 3, row, rec);
    journal.CallSettled(true, 1, 3, row, rec, rec.StartTime);
  }

  static void ExpectFigures(const HourlyAnswers& h) {
    for (int hour = 0; hour < 24; ++hour) {
      SCOPED_TRACE(hour);
      const uint32_t calls = hour == 9 ? 4 : hour == 14 ? 2 : hour == 23 ? 1 : 0;
      const uint32_t answered = hour == 9 ? 2 : hour == 23 ? 1 : 0;
      EXPECT_EQ(h.Calls[hour], calls);
      EXPECT_EQ(h.Answered[hour], answered);
      EXPECT_EQ(h.HasCalls(hour), calls > 0);
    }
    EXPECT_DOUBLE_EQ(h.Share(9), 0.5);
    EXPECT_DOUBLE_EQ(h.Share(14), 0.0);
    EXPECT_DOUBLE_EQ(h.Share(23), 1.0);
  }

  TempDir dir;
  Journal journal;
};

TEST_F(HoursJournal, CountsSettledOutboundCallsByTheHourTheyWereDialled) {
  HourlyAnswers h;
  ASSERT_TRUE(ReadAnsweredByHour(journal.Db(), h));
  ExpectFigures(h);
}

// The reader takes its own connection to the file, on its own thread, while the journal stays
// open for writing.
TEST_F(HoursJournal, TheReaderGivesTheSameFiguresFromItsOwnThread) {
  std::mutex m;
  std::condition_variable cv;
  bool called = false, ok = false;
  HourlyAnswers got;
  std::thread::id on;
  {
    AnsweredByHourReader reader(dir.Path(kJournalFileName),
                                [&](bool success, const HourlyAnswers& h) {
                                  std::lock_guard<std::mutex> lock(m);
                                  called = true;
                                  ok = success;
                                  got = h;
                                  on = std::this_thread::get_id();
                                  cv.notify_all();
                                });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return called; }));
  }
  EXPECT_TRUE(ok);
  EXPECT_NE(on, std::this_thread::get_id());
  ExpectFigures(got);
}

// A file that is no journal, or none at all: the reader says so rather than showing empty hours.
TEST(HoursReader, AFileThatCannotBeReadIsAFailure) {
  TempDir dir;
  const std::string notADatabase = dir.Write("x.db", std::string(4096, 'x'));
  for (const std::string& path : {notADatabase, dir.Path("missing.db")}) {
    SCOPED_TRACE(path);
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool ok = true;
    {
      AnsweredByHourReader reader(path, [&](bool success, const HourlyAnswers&) {
        std::lock_guard<std::mutex> lock(m);
        ++calls;
        ok = success;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls > 0; });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);
  }
}

}  // namespace
}  // namespace callforge::test
