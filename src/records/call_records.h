// Settling call records, and the key list of a call.
#pragma once

#include <cstddef>

#include "engine/engine.h"

namespace callforge {

// Final status of the slot's outbound row, and its WAV file when VoiceRecord is 1. 0 handled,
// -1 for a slot above 2 or a row outside the loaded list.
int WriteCallOutRecord(Engine& engine, unsigned slot);
// The same for the slot's incoming row.
int WriteCallInRecord(Engine& engine, unsigned slot);
// Appends one of "0"-"9", "*", "#" while fewer than 20 keys are held; 0 added, -1 refused.
int AppendKey(char* keys, char key);

// The number as it may appear in a file name: every character other than 0-9, A-Z, a-z, "+",
// "*", "#" and "-" becomes "_". A caller number comes from the network and must not be able to
// pick a folder ("/", "..") or smuggle control bytes into the name. out holds kNumberSize bytes.
void FileSafeNumber(const char* number, char* out);

}  // namespace callforge
