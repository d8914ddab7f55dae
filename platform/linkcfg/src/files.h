// File helpers of the library: whole-file reads, atomic replacement, strict JSON, and the checks
// that outside texts pass before they reach a file or the kernel.
#ifndef LINKCFG_FILES_H
#define LINKCFG_FILES_H

#include <json/json.h>
#include <sys/types.h>

#include <string>

#include "netlink.h"

namespace linkcfg {

// 0, or -errno of the open or read.
int read_file(const std::string &path, std::string &out);

// Replaces path with data through a temporary file in the same folder (fsync, rename), making the
// folder when it is missing. On failure the old file is left as it was. 0 or -errno.
int write_file_atomic(const std::string &path, const std::string &data, mode_t mode = 0644);

// Permission bits of an existing file, or fallback when it cannot be looked at.
mode_t file_mode(const std::string &path, mode_t fallback);

// Reads path as one strict JSON object (no comments, no duplicate keys). 0, -errno of the read, or
// -EINVAL when the text is no JSON object.
int load_json_object(const std::string &path, Json::Value &out);

// Indented JSON text with a final line end.
std::string json_text(const Json::Value &value);

bool is_ipv4_address(const std::string &text);
bool is_ip_address(const std::string &text);  // IPv4 or IPv6, as inet_pton reads them

// The device information file (VELTO_DEVICE_INFO_PATH): an object whose "ports" member is an object
// of port objects, each with a valid "ifname". 0, -errno of the read, or -EINVAL.
int load_device_info(Json::Value &out);

}  // namespace linkcfg

#endif
