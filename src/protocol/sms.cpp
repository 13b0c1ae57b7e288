#include "protocol/sms.h"

namespace callforge {

// Placeholders until short messages land.
void SendCustomerSms(Engine&) {}
int EncodeSmsPdu(const char*, const char*, char*) { return -1; }
void RunSmsStep(Engine&, unsigned) {}

}  // namespace callforge
