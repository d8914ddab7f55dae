// Looking up a member of a JSON object by name.
#ifndef VELTOSETUP_JSON_MEMBER_H
#define VELTOSETUP_JSON_MEMBER_H

#include <json/json.h>

#include <string_view>

namespace velto::setup {

// The member `name` of obj; null when obj has none or is no object.
inline const Json::Value *member(const Json::Value &obj, std::string_view name) {
  if (!obj.isObject()) return nullptr;
  return obj.find(name.data(), name.data() + name.size());
}

}  // namespace velto::setup

#endif
