// Settling call records, and the key list of a call.
#pragma once

#include "engine/engine.h"

namespace callforge {

// Final status of the slot's outbound row (and its WAV file when VoiceRecord is 1).
void WriteCallOutRecord(Engine& engine, unsigned slot);
// The same for the slot's incoming row.
void WriteCallInRecord(Engine& engine, unsigned slot);
// Appends one of "0"-"9", "*", "#" while fewer than 20 keys are held; 0 added, -1 refused.
int AppendKey(char* keys, char key);

}  // namespace callforge
