/*
 * Builds the reply document that the handler tests compare against.
 */
#include "replies.h"

Json::Value reply_doc(const std::string &command, const std::string &result, int error) {
  Json::Value v;
  v["data"]["command"] = command;
  v["data"]["result"] = result;
  v["error"] = error;
  return v;
}
