#include "records/call_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "files_temp_dir.h"

namespace callforge::test::files {
namespace {

void SetRow(CallRecord& r, const char* number, uint8_t status, uint32_t talk = 0,
            const char* keys = "") {
  std::strcpy(r.Number, number);
  r.Status = status;
  r.TalkSeconds = talk;
  std::strcpy(r.Keys, keys);
}

class CallExport : public ::testing::Test {
 protected:
  CallExport() {
    CCallforgeDoc& d = *doc;
    SetRow(d.OutRecord(0), "100", NotCalled);
    SetRow(d.OutRecord(1), "101", Dialing);
    SetRow(d.OutRecord(2), "102", Alerting, 0, "3");
    SetRow(d.OutRecord(3), "103", Talking, 40);
    SetRow(d.OutRecord(4), "104", Succeeded, 30, "1#");
    SetRow(d.OutRecord(5), "105", Succeeded, 29);
    SetRow(d.OutRecord(6), "106", Failed, 0, "5");
    SetRow(d.OutRecord(7), "107", NoAnswer, 0, "9");
    SetRow(d.OutRecord(8), "", Succeeded);
    SetRow(d.OutRecord(9), "109", Succeeded, 4294967295u);
    SetRow(d.OutRecord(10), "999", Succeeded, 99, "1");  // beyond OutCount
    d.OutCount = 10;

    SetRow(d.InRecord(0), "200", InRinging);
    SetRow(d.InRecord(1), "201", InAnswering);
    SetRow(d.InRecord(2), "202", InTalking, 50, "7");
    SetRow(d.InRecord(3), "203", InAnswered, 30, "1#");
    SetRow(d.InRecord(4), "204", InAnswered, 29);
    SetRow(d.InRecord(5), "205", InMissed, 0, "3");
    SetRow(d.InRecord(6), "", InAnswered);
    SetRow(d.InRecord(7), "299", InAnswered, 99, "1");  // beyond InCount
    d.InCount = 7;
  }

  std::string Export(ExportTable table, const ExportChoice& choice) {
    const std::string path = dir.Path("out.txt");
    EXPECT_EQ(nullptr, ExportNumbers(*doc, table, choice, path));
    return ReadBytes(path);
  }

  std::unique_ptr<CCallforgeDoc> doc = std::make_unique<CCallforgeDoc>();
  TempDir dir;
};

ExportChoice Choice(std::initializer_list<bool ExportChoice::*> boxes, uint32_t seconds = 0) {
  ExportChoice c;
  for (auto box : boxes) c.*box = true;
  c.Seconds = seconds;
  return c;
}

TEST_F(CallExport, SelectionRulesOfBothTables) {
  using C = ExportChoice;
  const auto out = ExportTable::Outbound;
  const auto in = ExportTable::Incoming;
  struct Case {
    const char* name;
    ExportTable table;
    ExportChoice choice;
    const char* file;
  };
  const Case cases[] = {
      {"no box", out, Choice({}), ""},
      {"all", out, Choice({&C::All}),
       "100\r\n101\r\n102\r\n103\r\n104\r\n105\r\n106\r\n107\r\n\r\n109\r\n"},
      {"all with others", out, Choice({&C::All, &C::Failed, &C::Connected}),
       "100\r\n101\r\n102\r\n103\r\n104\r\n105\r\n106\r\n107\r\n\r\n109\r\n"},
      {"connected", out, Choice({&C::Connected}), "104\r\n105\r\n\r\n109\r\n"},
      {"keys only on successful calls", out, Choice({&C::WithKeys}), "104\r\n"},
      {"talk time counts N itself", out, Choice({&C::TalkAtLeast}, 30), "104\r\n109\r\n"},
      {"talk time of 0 takes every success", out, Choice({&C::TalkAtLeast}, 0),
       "104\r\n105\r\n\r\n109\r\n"},
      {"talk time compares unsigned", out, Choice({&C::TalkAtLeast}, 2147483648u), "109\r\n"},
      {"failed", out, Choice({&C::Failed}), "106\r\n"},
      {"no answer", out, Choice({&C::NoAnswer}), "107\r\n"},
      {"connected and no answer in table order", out, Choice({&C::Connected, &C::NoAnswer}),
       "104\r\n105\r\n107\r\n\r\n109\r\n"},
      {"a row once however many boxes", out,
       Choice({&C::Connected, &C::WithKeys, &C::TalkAtLeast, &C::Failed}, 0),
       "104\r\n105\r\n106\r\n\r\n109\r\n"},

      {"incoming no box", in, Choice({}), ""},
      {"incoming all", in, Choice({&C::All}), "200\r\n201\r\n202\r\n203\r\n204\r\n205\r\n\r\n"},
      {"incoming connected", in, Choice({&C::Connected}), "203\r\n204\r\n\r\n"},
      {"incoming keys only on answered calls", in, Choice({&C::WithKeys}), "203\r\n"},
      {"incoming talk time counts N itself", in, Choice({&C::TalkAtLeast}, 30), "203\r\n"},
      {"incoming no answer", in, Choice({&C::NoAnswer}), "205\r\n"},
      {"incoming has no failed box", in, Choice({&C::Failed}), ""},
      {"incoming a row once", in,
       Choice({&C::Connected, &C::WithKeys, &C::TalkAtLeast, &C::NoAnswer}, 0),
       "203\r\n204\r\n205\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file, Export(c.table, c.choice));
  }
}

TEST_F(CallExport, ReplacesAnExistingFileAndKeepsTheNameAsGiven) {
  dir.Write("calls", std::string(1000, 'z'));
  const std::string path = dir.Path("calls");
  ASSERT_EQ(nullptr,
            ExportNumbers(*doc, ExportTable::Outbound, Choice({&ExportChoice::Failed}), path));
  EXPECT_EQ("106\r\n", ReadBytes(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".txt"));
}

TEST_F(CallExport, EmptyTablesGiveEmptyFiles) {
  doc = std::make_unique<CCallforgeDoc>();
  EXPECT_EQ("", Export(ExportTable::Outbound, Choice({&ExportChoice::All})));
  EXPECT_EQ("", Export(ExportTable::Incoming, Choice({&ExportChoice::All})));
}

TEST_F(CallExport, CountsBeyondTheTableStopAtItsEnd) {
  doc->OutCount = 4000000000u;
  doc->InCount = 10001;
  std::memset(doc->OutRecord(9999).Number, '1', kNumberSize);  // no terminator at all
  const std::string outFile = Export(ExportTable::Outbound, Choice({&ExportChoice::All}));
  EXPECT_EQ(10000, std::count(outFile.begin(), outFile.end(), '\n'));
  EXPECT_NE(std::string::npos, outFile.find("\r\n" + std::string(kNumberSize, '1') + "\r\n"));
  const std::string inFile = Export(ExportTable::Incoming, Choice({&ExportChoice::All}));
  EXPECT_EQ(10000, std::count(inFile.begin(), inFile.end(), '\n'));
}

TEST_F(CallExport, UnwritablePathsReportAndWriteNothing) {
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"", "打开文件失败!"},
      {dir.Path(""), "打开文件失败!"},
      {dir.Path("no/such/folder/out.txt"), "打开文件失败!"},
      {"/dev/full", "写文件失败!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* message =
        ExportNumbers(*doc, ExportTable::Outbound, Choice({&ExportChoice::All}), c.path);
    EXPECT_STREQ(c.message, message ? message : "(none)");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("no")));
}

// A number called again goes by its final outcome: answered at its second attempt it is
// connected, not unanswered; one still waiting for its next attempt is in no outcome yet.
TEST_F(CallExport, ANumberCalledAgainGoesByItsFinalOutcome) {
  CCallforgeDoc& d = *doc;
  SetRow(d.OutRecord(0), "100", Succeeded, 12);
  d.OutRecord(0).Attempts = 2;
  SetRow(d.OutRecord(1), "101", NoAnswer);
  d.OutRecord(1).Attempts = 1;
  d.OutRecord(1).RetryDue = 1700000000;
  SetRow(d.OutRecord(2), "102", NoAnswer);
  d.OutRecord(2).Attempts = 3;
  d.OutCount = 3;
  const struct {
    ExportChoice Choice;
    const char* Expect;
  } cases[] = {
      {{.Connected = true}, "100\r\n"},
      {{.NoAnswer = true}, "102\r\n"},
      {{.All = true}, "100\r\n101\r\n102\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Export(ExportTable::Outbound, c.Choice), c.Expect);
}

}  // namespace
}  // namespace callforge::test::files
