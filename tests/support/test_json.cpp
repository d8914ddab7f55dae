/*
 * Parses JSON text for tests in two ways: parse_json records a failure for bad input, while
 * json_object_in quietly returns {}, so a caller can poll a file that is still being written.
 */
#include "test_json.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_files.h"

Json::Value parse_json(const std::string &text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &v, &errors)) ADD_FAILURE() << "not JSON: " << text;
  return v;
}

Json::Value json_object_in(const std::string &path) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(read_file(path));
  if (!Json::parseFromStream(builder, in, &v, &errors) || !v.isObject())
    return Json::Value(Json::objectValue);
  return v;
}
