// Text at the edge between the forms and the records: GBK data texts to and from QString, and
// the reading of a number box.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace callforge {

// A NUL-terminated GBK field (at most max bytes are looked at) as a QString.
QString FromGbk(const char* text, size_t max);
inline QString FromGbk(const std::string& text) {
  return FromGbk(text.c_str(), text.size());
}
// The text as GBK bytes; a character GBK cannot hold becomes '?'.
std::string ToGbk(const QString& text);

// Reads a number box as the formatted-input conversion "%lu" reads it: leading blanks are
// skipped, then the leading decimal digits are the number and whatever follows is ignored.
// False (value untouched) when no digit follows the blanks, and also when the number does not
// fit in 32 bits: a silently cut value would be worse than asking again.
bool ScanUnsigned(const QString& text, uint32_t& value);

}  // namespace callforge
