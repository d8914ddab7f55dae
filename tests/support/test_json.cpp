/*
 * Both readers share one parser, which drops the error text. parse_json reports a failure and
 * still returns a value.
 */
#include "test_json.h"

#include <sstream>

#include "test_failure.h"
#include "test_files.h"

namespace {

bool parsed(const std::string &text, Json::Value *v) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, v, &errors);
}

}  // namespace

Json::Value parse_json(const std::string &text) {
  Json::Value v;
  if (!parsed(text, &v)) support_failure("not JSON: " + text);
  return v;
}

Json::Value json_object_in(const std::string &path) {
  Json::Value v;
  // A missing file reads as "", which does not parse; a valid array ends as {} too.
  if (!parsed(read_file(path), &v) || !v.isObject()) return Json::Value(Json::objectValue);
  return v;
}
