// Helpers the simulated-phone tests share: talking to a SimPhone a command at a time, cutting
// what it sends into lines, and an independent Base64 decoder for the audio blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/sim_phone.h"

namespace callforge::test {

// The non-empty lines of text, cut at CR and LF.
std::vector<std::string> Lines(std::string_view text);

// Drives one phone in virtual time.
struct PhoneDriver {
  explicit PhoneDriver(phonesim::PhoneConfig config = {}) : phone(std::move(config)) {}
  // Sends text now, lets waitMs pass, returns everything the phone sent meanwhile.
  std::string Send(std::string_view text, uint64_t waitMs = 100);
  std::vector<std::string> Ask(std::string_view command, uint64_t waitMs = 100) {
    return Lines(Send(command, waitMs));
  }
  // Lets ms pass, returns what the phone sent.
  std::string Wait(uint64_t ms);

  phonesim::SimPhone phone;
  uint64_t now = 0;
};

// One "+NRECD:" block found in a byte stream.
struct AudioBlock {
  std::string Header;              // the "+NRECD:" line
  std::vector<std::string> Lines;  // its Base64 lines
  std::vector<uint8_t> Bytes;      // decoded
};

// Finds the audio blocks: a "+NRECD:" line opens one, Base64 lines follow, an empty line
// closes it; "+NTALK: n" lines inside are not part of it. ok is false when a block has a
// malformed line or is never closed.
std::vector<AudioBlock> ParseAudioBlocks(std::string_view stream, bool& ok);

// Strict Base64 (RFC 4648, "=" padding); false on any other character.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace callforge::test
