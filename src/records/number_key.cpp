#include "records/number_key.h"

namespace callforge {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

}  // namespace

std::string NumberKey(std::string_view number, std::string_view countryCode) {
  if (!IsDigits(countryCode)) countryCode = kDefaultCountryCode;
  // The '+' counts only in front of the digits.
  bool plus = false;
  std::string digits;
  for (char c : number) {
    if (IsDigit(c))
      digits += c;
    else if (c == '+' && digits.empty())
      plus = true;
  }
  if (digits.empty()) return {};
  std::string national;
  if (plus || digits.starts_with("00")) {
    const std::string_view international = std::string_view(digits).substr(plus ? 0 : 2);
    if (!international.starts_with(countryCode)) return "+" + std::string(international);
    national = international.substr(countryCode.size());
    if (national.starts_with('0')) national.erase(0, 1);  // "+86 (0)10 ..."
  } else if (digits.starts_with('0')) {
    national = digits.substr(1);
  } else if (digits.starts_with(countryCode) &&
             digits.size() >= countryCode.size() + kMinNationalDigits) {
    national = digits.substr(countryCode.size());
  } else {
    national = digits;
  }
  if (national.empty()) return {};
  return "+" + std::string(countryCode) + national;
}

}  // namespace callforge
