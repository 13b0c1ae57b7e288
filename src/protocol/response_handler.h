// The response handler: cuts the receive ring into lines and acts on the phone's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/engine.h"

namespace callforge {

constexpr unsigned kLineBufferSize = 32768;
constexpr unsigned kCallerNumberMax = 1000;  // characters ExtractCallerNumber copies at most

int HandleResponses(Engine& engine, unsigned slot);

// The slot's dial was taken by the phone: the call is placed. Phones that refused this number
// before are shown to be at fault for it.
void CallPlaced(Engine& engine, unsigned slot);

// True when text occurs anywhere in the first length bytes of line.
bool ContainsText(const char* text, const uint8_t* line, uint32_t length);
// The number after the first ":" or "=" (spaces before it skipped), at most 11 digits, within
// the first 100 bytes; nullopt when there is no digit there.
std::optional<uint64_t> ReadNumber(const uint8_t* line, uint32_t length);
// The caller number in double quotes after the first comma that follows the first ":" or "=".
// out (kCallerNumberMax + 1 bytes) receives it NUL-terminated, "" when there is none. Returns
// its length.
size_t ExtractCallerNumber(const uint8_t* line, uint32_t length, char* out);

}  // namespace callforge
