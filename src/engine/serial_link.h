// The byte pipe between a slot and its COM port: probe, open, write a text or a 512-byte block,
// and collect received bytes into the slot's receive ring.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace callforge {

constexpr unsigned kMaxWriteText = 10000;
constexpr unsigned kBlockSize = 512;
constexpr unsigned kMaxReadChunk = 8192;

bool ProbePort(Engine& engine, unsigned port);
// 2 opened, 1 held by another program, 0 any other failure (handle untouched for port 0 or
// above 254).
int OpenPort(Engine& engine, unsigned port, PortHandle& handle);
int WriteText(Engine& engine, unsigned slot, const char* text);
int WriteBlock(Engine& engine, unsigned slot, const uint8_t* data);
int ReadPort(Engine& engine, unsigned slot);

}  // namespace callforge
