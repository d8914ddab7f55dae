#include "test_json.h"

#include <gtest/gtest.h>

#include <sstream>

Json::Value parse_json(const std::string &text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &v, &errors)) ADD_FAILURE() << "not JSON: " << text;
  return v;
}
