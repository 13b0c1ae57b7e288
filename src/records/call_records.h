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
// The recording of a call. A new call on the slot starts with ResetRecording, which drops a
// provisional file an earlier call left open. Each decoded "+NRECD:" block goes to
// RecordAudioBlock, which creates the provisional file with the first block. Settling the call
// record (above) puts in the sizes and gives the file its final name, kept in the row. No
// recording ever replaces a file: a name that is taken gets "_2", "_3", ... before ".wav".
void ResetRecording(Engine& engine, unsigned slot);
void RecordAudioBlock(Engine& engine, unsigned slot, const uint8_t* pcm, size_t n);
// The provisional name of a recording: "<kind>_<number>.part<slot + 1>".
void BuildProvisionalName(const char* kind, const char* number, unsigned slot, char* out, size_t n);
// Recordings an earlier run left provisional in the working directory (a crash, a power cut, a
// header that could not be completed): their header sizes are put in and they get their final
// names, stamped with the time of their last write; one shorter than a header holds no audio
// and is removed. Returns how many were settled.
int RepairRecordings();
// A recording reaches the most audio a WAV file holds (kWaveDataMax): it ends there, with this
// message once; the call goes on.
inline constexpr char kRecordingFullText[] = "录音已达WAVE文件的上限(4 GB)，本次通话此后不再录音!";

// Appends one of "0"-"9", "*", "#" while fewer than 20 keys are held; 0 added, -1 refused.
int AppendKey(char* keys, char key);

// The number as it may appear in a file name: every character other than 0-9, A-Z, a-z, "+",
// "*", "#" and "-" becomes "_". A caller number comes from the network and must not be able to
// pick a folder ("/", "..") or smuggle control bytes into the name. out holds kNumberSize bytes.
void FileSafeNumber(const char* number, char* out);

}  // namespace callforge
