// The command sequencer: what a slot does when its countdown runs out.
#pragma once

#include "engine/engine.h"

namespace callforge {

int RunSequencer(Engine& engine, unsigned slot);
// Button "停止语音": asks every connected call to stop its prompt.
void StopVoice(Engine& engine);

}  // namespace callforge
