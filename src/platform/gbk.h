// Conversion between the program's 8-bit text (code page 936, GBK) and Unicode, through the C
// library's iconv. Not thread-safe: the converters are shared and the program has one thread.
#pragma once

#include <string>
#include <string_view>

namespace callforge {

// Bytes that are not valid GBK each become U+FFFD; a character cut short at the end becomes one
// U+FFFD.
std::u16string GbkToUtf16(std::string_view gbk);
std::string GbkToUtf8(std::string_view gbk);
// A character GBK cannot hold, and each byte that is not valid UTF-8, becomes '?'.
std::string Utf8ToGbk(std::string_view utf8);

}  // namespace callforge
