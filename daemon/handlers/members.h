// Conversions of request members that more than one command shares.
#ifndef VELTO_WMD_MEMBERS_H
#define VELTO_WMD_MEMBERS_H

#include <json/json.h>

#include <cstdint>

namespace velto::wmd {

// A bandwidth: an unsigned 64-bit integer as it stands, or text read as a decimal number the way
// std::stoull reads it (raising std::invalid_argument or std::out_of_range with the text "stoull"
// when the text holds no number or one beyond 64 bits). Every other value gives 0.
uint64_t bandwidth_member(const Json::Value &value);

// The leading decimal integer of a text (leading white space and one sign allowed). Text without
// one, and a number outside the signed 32-bit range, give 0.
int leading_int(const char *text);

}  // namespace velto::wmd

#endif
