// Reading the daemon's JSON replies back in tests.
#ifndef WMD_TEST_REPLIES_H
#define WMD_TEST_REPLIES_H

#include <json/json.h>

#include <string>

// The parsed text; a test failure when it is no JSON.
Json::Value parse_json(const std::string &text);

// The reply document {"data": {"command": C, "result": R}, "error": E}.
Json::Value reply_doc(const std::string &command, const std::string &result, int error);

#endif
