#include "platform/gbk.h"

#include <gtest/gtest.h>

#include <string>

namespace callforge::test {
namespace {

struct KnownText {
  const char* Utf8;
  const char16_t* Utf16;
  std::string Gbk;
};

// Code points and GBK bytes as the code page tables give them.
const KnownText kKnown[] = {
    {"中文", u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
    {"你好", u"\u4F60\u597D", "\xC4\xE3\xBA\xC3"},
    {"ATD13800138000;\r", u"ATD13800138000;\r", "ATD13800138000;\r"},
    {"话机1号", u"\u8BDD\u673A1\u53F7",
     "\xBB\xB0\xBB\xFA"
     "1\xBA\xC5"},
    {"€", u"\u20AC", "\x80"},  // the one single-byte addition of code page 936
    {"", u"", ""},
};

TEST(Gbk, KnownCharactersConvertBothWays) {
  for (const KnownText& k : kKnown) {
    SCOPED_TRACE(k.Utf8);
    EXPECT_EQ(k.Gbk, Utf8ToGbk(k.Utf8));
    EXPECT_EQ(k.Utf8, GbkToUtf8(k.Gbk));
    EXPECT_EQ(std::u16string(k.Utf16), GbkToUtf16(k.Gbk));
  }
}

TEST(Gbk, EmbeddedNulBytesPass) {
  const std::string gbk("\xD6\xD0\0A", 4);
  EXPECT_EQ(std::string("中\0A", 5), GbkToUtf8(gbk));
  EXPECT_EQ(gbk, Utf8ToGbk(std::string("中\0A", 5)));
}

TEST(Gbk, CharactersGbkCannotHoldBecomeQuestionMarks) {
  EXPECT_EQ("A?B", Utf8ToGbk("A😀B"));
  EXPECT_EQ("?\xD6\xD0?", Utf8ToGbk("한中ก"));
}

TEST(Gbk, InvalidUtf8BytesBecomeQuestionMarks) {
  struct Case {
    std::string In;
    std::string Out;
  };
  const Case cases[] = {
      {"A\xFF"
       "B",
       "A?B"},
      {"\xE4\xB8", "?"},  // a character cut short at the end
      {"\xE4\xB8"
       "A",
       "??A"},                  // cut short in the middle: the next character survives
      {"\x80\x80\xD6", "???"},  // stray continuation bytes
      {"\xC0\xAF"
       "x",
       "??x"},  // overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Out, Utf8ToGbk(c.In));
  }
}

TEST(Gbk, InvalidGbkBytesBecomeReplacementCharacters) {
  struct Case {
    std::string In;
    std::u16string Out;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xD6", u"\uFFFD"},  // lead byte with nothing after it
      {"\x81\x7F"
       "z",
       u"\uFFFD\x7Fz"},  // 0x7F is no trail byte; it and z survive
      {"\xD6\xD0\xFF\xCE\xC4", u"\u4E2D\uFFFD\u6587"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Out, GbkToUtf16(c.In));
  }
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      GbkToUtf8("a\xFF"
                "b"));
  // A failed conversion leaves nothing behind for the next one.
  EXPECT_EQ("中", GbkToUtf8("\xD6\xD0"));
}

TEST(Gbk, LongTextRoundTrips) {
  std::string utf8;
  std::string gbk;
  for (int i = 0; i < 3000; ++i) {
    utf8 += "中a";
    gbk +=
        "\xD6\xD0"
        "a";
  }
  EXPECT_EQ(gbk, Utf8ToGbk(utf8));
  EXPECT_EQ(utf8, GbkToUtf8(gbk));
  EXPECT_EQ(6000u, GbkToUtf16(gbk).size());
}

}  // namespace
}  // namespace callforge::test
