#include "replies.h"

#include <gtest/gtest.h>

Json::Value parse_json(const std::string &text) {
  Json::Value v;
  Json::Reader reader;
  if (!reader.parse(text, v, false)) ADD_FAILURE() << "not JSON: " << text;
  return v;
}

Json::Value reply_doc(const std::string &command, const std::string &result, int error) {
  Json::Value v;
  v["data"]["command"] = command;
  v["data"]["result"] = result;
  v["error"] = error;
  return v;
}
