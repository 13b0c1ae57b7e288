// The response handler: cuts the receive ring into lines and acts on the phone's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace callforge {

int HandleResponses(Engine& engine, unsigned slot);

bool ContainsText(const char* text, const uint8_t* line, uint32_t length);
// The number after the first ":" or "=", at most 11 digits; nullopt when there is none.
std::optional<uint32_t> ReadNumber(const uint8_t* line, uint32_t length);
// The caller number in double quotes after the first comma; "" when there is none.
std::string ExtractCallerNumber(const uint8_t* line, uint32_t length);

}  // namespace callforge
