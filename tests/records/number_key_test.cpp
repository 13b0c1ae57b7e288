#include "records/number_key.h"

#include <gtest/gtest.h>

#include <string>

namespace callforge::test::files {
namespace {

struct KeyCase {
  const char* Written;
  const char* CountryCode;
  const char* Key;
};

// Every way a number is written in a list, by the network or by hand, and the key it compares by.
TEST(NumberKey, EveryWrittenFormHasTheSubscribersKey) {
  const KeyCase cases[] = {
      // A mobile number, however its country code is written.
      {"13800138000", "86", "+8613800138000"},
      {"+8613800138000", "86", "+8613800138000"},
      {"008613800138000", "86", "+8613800138000"},
      {"8613800138000", "86", "+8613800138000"},
      {"+86 138 0013 8000", "86", "+8613800138000"},
      {"138-0013-8000", "86", "+8613800138000"},
      // A landline: its trunk 0 is how it is dialled at home; abroad it is left out.
      {"01065521234", "86", "+861065521234"},
      {"(010) 6552 1234", "86", "+861065521234"},
      {"+861065521234", "86", "+861065521234"},
      {"+86 (0)10 6552 1234", "86", "+861065521234"},
      {"00861065521234", "86", "+861065521234"},
      {"075512345678", "86", "+8675512345678"},
      // A local number that begins like the country code stays a number of its own.
      {"86123456", "86", "+8686123456"},
      {"10086", "86", "+8610086"},
      // A foreign number keeps its own country code.
      {"+12125551234", "86", "+12125551234"},
      {"0012125551234", "86", "+12125551234"},
      // Another home country.
      {"2125551234", "1", "+12125551234"},
      {"12125551234", "1", "+12125551234"},
      {"+8613800138000", "1", "+8613800138000"},
      // No usable country code set: the default.
      {"8613800138000", "", "+8613800138000"},
      {"8613800138000", "8x", "+8613800138000"},
      // Nothing to compare.
      {"", "86", ""},
      {"+", "86", ""},
      {"abc", "86", ""},
      {"0", "86", ""},
      {"+86", "86", ""},
  };
  for (const KeyCase& c : cases)
    EXPECT_EQ(c.Key, NumberKey(c.Written, c.CountryCode))
        << c.Written << " with country code " << c.CountryCode;
}

TEST(NumberKey, MobileLandlineAndForeignNumbersStayApart) {
  struct Pair {
    const char* A;
    const char* B;
    bool Same;
  };
  const Pair pairs[] = {
      {"+8613800138000", "13800138000", true},
      {"008613800138000", "8613800138000", true},
      {"01065521234", "+861065521234", true},
      // A mobile number and a landline whose digits differ only by where a 0 stands.
      {"013800138000", "01380013800", false},
      {"13800138000", "1380013800", false},
      // The same digits under another country code.
      {"+8513800138000", "13800138000", false},
      {"+12125551234", "2125551234", false},
      // Numbers without digits match nothing, not even each other.
      {"", "", false},
      {"abc", "-", false},
  };
  for (const Pair& p : pairs) EXPECT_EQ(p.Same, SameSubscriber(p.A, p.B)) << p.A << " and " << p.B;
}

}  // namespace
}  // namespace callforge::test::files
