// What the station asks of a voice prompt before any phone is touched: a readable WAV file of
// at most 500,000 bytes (what a phone holds), 8 kHz, 16-bit PCM, mono (what it plays).
#pragma once

#include <cstdint>
#include <string>

namespace callforge {

// True when the file at path will do; bytes gets its size. Otherwise error gets one line that
// names the file and says what is wrong.
bool CheckPromptFile(const std::string& path, uint32_t& bytes, std::string& error);

}  // namespace callforge
