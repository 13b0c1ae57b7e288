// Turning the text a phone streamed during a call into a PCM WAV file (mono, 16 bit, 8000/s).
#pragma once

#include <cstdint>

#include "platform/seams.h"

namespace callforge {

constexpr unsigned kWaveHeaderSize = 44;
constexpr unsigned kWaveLineMax = 4096;       // characters of one line, LF included
constexpr unsigned kWaveBlockTextMax = 8192;  // characters of one block's Base64 text
constexpr unsigned kWaveDecodeMax = 4096;     // bytes one block may decode to

// Decoder state of one block: the 6-bit values not yet turned into bytes.
struct Base64State {
  uint8_t Pending[4];
  int Count;
};

inline void ResetBase64(Base64State& state) {
  state = Base64State{};
}

// Decodes one block text into out (room for kWaveDecodeMax bytes). *length gives the number of
// characters and receives the number consumed. Returns the bytes produced, or -1 when state or
// length is missing, or text is missing while *length is positive.
int Base64DecodeBlock(Base64State* state, const char* text, int* length, uint8_t* out);

// Writes fileName from the recorded text buffer[0..length). 0 when written, -1 otherwise; a
// failure the operator must see goes to ui (when given) as a message about slot.
int WriteWaveFile(const uint8_t* buffer, uint32_t length, const char* fileName,
                  EngineUi* ui = nullptr, int slot = -1);

}  // namespace callforge
