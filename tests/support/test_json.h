// JSON documents read back in tests.
#ifndef VELTO_TEST_JSON_H
#define VELTO_TEST_JSON_H

#include <json/json.h>

#include <string>

// The JSON document of text; a support failure (see test_failure.h) when it is none.
Json::Value parse_json(const std::string &text);
// The JSON object in a file; {} while the file is missing or holds no whole object yet.
Json::Value json_object_in(const std::string &path);

#endif
