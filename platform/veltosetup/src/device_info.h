// Reading the device information file (docs/device-info.md).
#ifndef VELTOSETUP_DEVICE_INFO_H
#define VELTOSETUP_DEVICE_INFO_H

#include <json/json.h>

#include <string>

namespace veltosetup_detail {

// Empty path: the default file. 0 and root set to the file's root object, or a VS_ code.
int read_device_info(const std::string &path, Json::Value &root);

// Root's "ports" object; VS_EFORMAT when it is missing or no object.
int device_ports(const Json::Value &root, const Json::Value *&ports);

bool is_wan_port(const Json::Value &port);

}  // namespace veltosetup_detail

#endif
