// Short messages: the customer and notice SMS, text mode or UCS2 PDU.
#pragma once

#include "engine/engine.h"

namespace callforge {

constexpr unsigned kPduAreaSize = 500;

// Button "发送短信": requests the customer SMS on every slot with a connected call.
void SendCustomerSms(Engine& engine);
// Builds the SMS-SUBMIT PDU as upper-case hex into out (kPduAreaSize chars). Returns the TPDU
// length in octets, or -1 when refused.
int EncodeSmsPdu(const char* text, const char* number, char* out);
// The sequencer's action for steps 39 to 46.
void RunSmsStep(Engine& engine, unsigned slot);

}  // namespace callforge
