// Reading the device information file (docs/device-info.md).
#ifndef VELTOSETUP_DEVICE_INFO_H
#define VELTOSETUP_DEVICE_INFO_H

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "json_member.h"

namespace velto::setup {

// A larger file is refused unread.
constexpr std::uint64_t kMaxDeviceInfoBytes = 4u << 20;
// A file listing more WAN ports is refused: each is a monitored object of the daemon.
constexpr std::size_t kMaxWanPorts = 1024;

// Empty path: the default file. 0 and root set to the file's root object, or a VS_ code and, when
// why is given, the reason in words ("missing", "a FIFO, not a regular file", "not valid JSON at
// line 3, column 7: ...").
int read_device_info(const std::string &path, Json::Value &root, std::string *why = nullptr);
// The whole file at path into body (appended), when it is a regular file of at most most bytes; 0
// or a VS_ code, with the reason in why. Nothing but a regular file is read: a FIFO or a device
// could block or never end. Opening does not block, never takes a terminal as controlling terminal
// and, unless follow, follows no symbolic link at the end.
int read_regular_file(const std::string &path, bool follow, std::size_t most, std::string &body,
                      std::string *why = nullptr);
// The two halves of it: the file's text as it is read (body cleared first), and the text parsed.
int read_device_info_text(const std::string &path, std::string &body, std::string *why = nullptr);
int parse_device_info(const std::string &body, Json::Value &root, std::string *why = nullptr);

// Root's "ports" object; VS_EFORMAT when it is missing or no object.
int device_ports(const Json::Value &root, const Json::Value *&ports, std::string *why = nullptr);

bool is_wan_port(const Json::Value &port);

}  // namespace velto::setup

#endif
