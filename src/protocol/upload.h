// Storing the voice prompt in a phone, 512-byte block by block.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace callforge {

constexpr uint32_t kMaxUploadBytes = 500000;

int StartVoiceUpload(Engine& engine, unsigned slot, const char* path);
// Two's complement of the byte sum of 512 bytes: 0 to 255.
unsigned BlockChecksum(const uint8_t* block);
// Sends "AT+SENDWAVDATA=n,512,sum\r" for the block at UploadPos.
void SendUploadBlockCommand(Engine& engine, unsigned slot);
// The phone's ">" in StepUploadCommand: writes the block at UploadPos, advances it and moves to
// StepUploadAck or StepUploadLastAck.
void WriteUploadBlock(Engine& engine, unsigned slot);

// The share of the blocks the phones have accepted so far, in percent, over the phones of the
// current upload request (a phone that failed keeps its part). 0 when there is none.
int UploadProgressPercent(const Engine& engine);

}  // namespace callforge
