// Reading the daemon's JSON replies back in tests.
#ifndef WMD_TEST_REPLIES_H
#define WMD_TEST_REPLIES_H

#include <json/json.h>

#include <string>

#include "test_json.h"

// The reply document {"data": {"command": C, "result": R}, "error": E}.
Json::Value reply_doc(const std::string &command, const std::string &result, int error);

#endif
