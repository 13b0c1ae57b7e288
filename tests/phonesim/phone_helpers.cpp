/*
 * Test-side helpers for the simulated phone. Lines splits raw output into its non-empty lines.
 * PhoneDriver keeps one virtual clock, so every Feed and TakeAll on the phone is stamped with the
 * same now. ParseAudioBlocks walks a captured stream line by line, gathers each "+NRECD:" block's
 * Base64 text and passes it to DecodeBase64 when the block's empty line arrives.
 */
#include "phone_helpers.h"

namespace callforge::test {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    // CR and LF both cut, and empty pieces are dropped, so "\r\nOK\r\n" gives just {"OK"}.
    if (c == '\r' || c == '\n') {
      if (!current.empty()) lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Text after the last terminator still counts as a line.
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string PhoneDriver::Send(std::string_view text, uint64_t waitMs) {
  // The text is stamped with the time before the clock moves, so the phone has the whole waitMs to
  // answer it.
  phone.Feed(text, now);
  return Wait(waitMs);
}

std::string PhoneDriver::Wait(uint64_t ms) {
  now += ms;
  return phone.TakeAll(now);
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only the last quartet may hold "=", and only in positions 2 and 3. Once pad is set, any later
  // character other than "=" fails.
  if (text.size() % 4) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad || (v[k] = value(c)) < 0) {
        return false;
      }
    }
    const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    // Each "=" removes one trailing byte: one pad gives 2 bytes, two pads give 1.
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

std::vector<AudioBlock> ParseAudioBlocks(std::string_view stream, bool& ok) {
  ok = true;
  std::vector<AudioBlock> blocks;
  bool open = false;
  std::string text;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t lf = stream.find('\n', pos);
    // Trailing text with no LF is never looked at.
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    if (line.rfind("+NRECD:", 0) == 0) {
      // A header while a block is open still starts a new block; the unclosed one keeps empty
      // Bytes.
      if (open) ok = false;  // the previous block was never closed
      blocks.push_back({std::string(line.substr(0, line.size() - 2)), {}, {}});
      text.clear();
      open = true;
    } else if (line.rfind("+NTALK: ", 0) == 0) {
      // These reports are skipped even inside a block, so they never join the Base64 text.
      continue;
    } else if (line == "\r\n") {
      if (open && !DecodeBase64(text, blocks.back().Bytes)) ok = false;
      open = false;
    } else if (open) {
      // A body line needs at least one character plus its CRLF.
      if (line.size() < 3 || line.substr(line.size() - 2) != "\r\n") ok = false;
      std::string_view body = line.substr(0, line.size() - 2);
      blocks.back().Lines.emplace_back(body);
      text += body;
    }
  }
  if (open) ok = false;
  return blocks;
}

}  // namespace callforge::test
