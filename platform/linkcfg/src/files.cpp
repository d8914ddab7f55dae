/*
 * Turns paths into checked content and content into files that are replaced whole. Reading goes in
 * layers: the raw text, then a strict JSON object, then the device information with its ports
 * verified, and a failure at any layer passes up as a negative errno. Writing fills a temporary
 * file completely before it takes the target's name. The functions share no state, so the file
 * system is all that connects one call to the next.
 */
#include "files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velto/paths.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace linkcfg {

namespace {

// Works upwards until a folder exists, then creates on the way back: for /a/b/c with only /a
// present, b is made before c. EEXIST is accepted because another process may create the folder
// after the stat.
int make_folder(const std::string &dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int err = make_folder(dir.substr(0, slash));
    if (err) return err;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  return 0;
}

int write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A write may take only part of the data; the next pass goes on from there.
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int read_file(const std::string &path, std::string &out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = -errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int write_file_atomic(const std::string &path, const std::string &data, mode_t mode) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int err = make_folder(dir);
  if (err) return err;

  // The temporary file shares the target's folder because rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return -errno;
  // mkostemp creates the file with mode 0600; fchmod sets the exact mode, which the umask does not
  // narrow.
  err = fchmod(fd, mode) != 0 ? -errno : 0;
  if (!err) err = write_all(fd, data);
  // Synced before the rename, so that a crash cannot leave the new name on unwritten data.
  if (!err && fsync(fd) != 0) err = -errno;
  if (close(fd) != 0 && !err) err = -errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = -errno;
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // The rename is durable only once the folder itself is synced.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Errors here are not returned: the new file is already in place, and a failure code would mean
  // the old one still is.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

mode_t file_mode(const std::string &path, mode_t fallback) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

int load_json_object(const std::string &path, Json::Value &out) {
  std::string text;
  int err = read_file(path, text);
  if (err) return err;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject())
    return -EINVAL;
  // Assigned only on success, so a failed load leaves the caller's value untouched.
  out = std::move(value);
  return 0;
}

std::string json_text(const Json::Value &value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

bool is_ipv4_address(const std::string &text) {
  struct in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ip_address(const std::string &text) {
  struct in6_addr a;
  return is_ipv4_address(text) || inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

int load_device_info(Json::Value &out) {
  Json::Value info;
  int err = load_json_object(VELTO_DEVICE_INFO_PATH, info);
  if (err) return err;
  const Json::Value &ports = info["ports"];
  if (!ports.isObject()) return -EINVAL;
  // Checking each "ifname" here lets callers use asString on it without a test of their own. An
  // empty "ports" object passes.
  for (const auto &name : ports.getMemberNames()) {
    const Json::Value &port = ports[name];
    if (!port.isObject() || !port["ifname"].isString() || !is_ifname(port["ifname"].asString()))
      return -EINVAL;
  }
  out = std::move(info);
  return 0;
}

}  // namespace linkcfg
