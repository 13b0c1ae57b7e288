// Comparing phone numbers written in different forms. "+8613800138000", "008613800138000",
// "8613800138000" and "13800138000" are one subscriber: each has the key "+8613800138000". The
// key is only compared; a number is always dialled as it was written.
//
// The key of a number (its digits; '-', '.', '(', ')' and blanks are dropped):
//   - written with '+' or "00" in front: international. With the home country code after it,
//     what follows is the national number (a "(0)" trunk digit written after the code is
//     dropped); a foreign number keeps its country code: "+" and its digits;
//   - otherwise it is a number of the home country: a leading trunk 0 (a landline's area code
//     written as it is dialled at home, "010 6552 1234") is dropped, so the landline matches
//     its international form "+86 10 6552 1234". A mobile number has no trunk 0, and a landline
//     number without it never begins like one, so the two stay apart; the home country code
//     written without '+' in front of a full national number (at least kMinNationalDigits
//     digits after it) is dropped too.
//   - the home country's numbers become "+", the country code and the national number.
// A number without digits has the key "".
#pragma once

#include <string>
#include <string_view>

namespace callforge {

inline constexpr char kDefaultCountryCode[] = "86";
// The fewest digits of a national number written after its country code without '+': a shorter
// run after the code is a local number that happens to begin with the same digits.
constexpr size_t kMinNationalDigits = 9;

// The key of number (as written in a list, in the journal or by the network); countryCode is
// the home country's code (digits; "" is taken as kDefaultCountryCode).
std::string NumberKey(std::string_view number, std::string_view countryCode = kDefaultCountryCode);

// Both written numbers are the same subscriber.
inline bool SameSubscriber(std::string_view a, std::string_view b,
                           std::string_view countryCode = kDefaultCountryCode) {
  const std::string ka = NumberKey(a, countryCode);
  return !ka.empty() && ka == NumberKey(b, countryCode);
}

}  // namespace callforge
