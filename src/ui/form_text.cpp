#include "ui/form_text.h"

#include <cstring>
#include <string_view>

#include "platform/gbk.h"

namespace callforge {

QString FromGbk(const char* text, size_t max) {
  const size_t n = strnlen(text, max);
  return QString::fromStdString(GbkToUtf8(std::string_view(text, n)));
}

std::string ToGbk(const QString& text) {
  return Utf8ToGbk(text.toStdString());
}

bool ScanUnsigned(const QString& text, uint32_t& value) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  // The blanks the C library skips: space, tab, line feed, vertical tab, form feed, return.
  while (i < n && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  if (i >= n || text[i] < u'0' || text[i] > u'9') return false;
  uint64_t v = 0;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i].unicode() - u'0');
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace callforge
