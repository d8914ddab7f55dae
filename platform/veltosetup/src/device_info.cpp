#include "device_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <velto/paths.h>
#include <veltosetup.h>

namespace veltosetup_detail {

namespace {

// The whole file; 0 or a VS_ code.
int read_file(const std::string &path, std::string &body) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? VS_ENOENT : VS_EIO;
  char buf[8192];
  int err = 0;
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      body.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = errno;  // EISDIR among others
      break;
    }
  }
  close(fd);
  return err ? VS_EIO : VS_OK;
}

}  // namespace

int read_device_info(const std::string &path, Json::Value &root) {
  std::string body;
  int rc = read_file(path.empty() ? std::string(VELTO_DEVICE_INFO_PATH) : path, body);
  if (rc != VS_OK) return rc;

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), &parsed, &errors)) return VS_EFORMAT;
  } catch (const Json::Exception &) {
    return VS_EFORMAT;  // nested beyond the reader's depth limit: it raises instead of failing
  }
  if (!parsed.isObject()) return VS_EFORMAT;
  root.swap(parsed);
  return VS_OK;
}

int device_ports(const Json::Value &root, const Json::Value *&ports) {
  const Json::Value *p = root.find("ports", "ports" + 5);
  if (!p || !p->isObject()) return VS_EFORMAT;
  ports = p;
  return VS_OK;
}

bool is_wan_port(const Json::Value &port) {
  if (!port.isObject()) return false;
  const Json::Value *role = port.find("role", "role" + 4);
  return role && role->isString() && role->asString() == "wan";
}

}  // namespace veltosetup_detail

using namespace veltosetup_detail;

int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags) {
  out.clear();
  if (flags != 0) return VS_EINVAL;
  Json::Value root;
  const Json::Value *ports = nullptr;
  int rc = read_device_info(path, root);
  if (rc == VS_OK) rc = device_ports(root, ports);
  if (rc != VS_OK) return rc;
  for (auto it = ports->begin(); it != ports->end(); ++it)
    if (is_wan_port(*it)) out.emplace(it.name(), *it);
  return VS_OK;
}
