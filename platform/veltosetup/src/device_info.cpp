/*
 * Reads the device information file into a JSON object and picks out its WAN ports for the
 * library's caller. A call goes through fixed steps: the bytes are read under a size limit,
 * parsed, checked for an object at the root, then searched for "ports" and the entries whose role
 * is "wan". A step that fails returns a VS_ code with a reason in words, and the later steps are
 * skipped. get_available_wan_info stores that reason, and get_wan_info_error has to be called on
 * the same thread to fetch it.
 */
#include "device_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

#include <velto/paths.h>
#include <veltosetup.h>

namespace velto::setup {

namespace {

// One string per thread, so calls running at the same time do not overwrite each other's reason.
thread_local std::string last_wan_info_error;

void set_why(std::string *why, const std::string &text) {
  if (why) *why = text;
}

const char *file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// With the 4 MiB limit, a file of 5000000 bytes gives "5000000 bytes, over the limit of 4194304".
std::string too_large(std::uint64_t size, std::size_t most) {
  return std::to_string(size) + " bytes, over the limit of " + std::to_string(most);
}

}  // namespace

int read_regular_file(const std::string &path, bool follow, std::size_t most, std::string &body,
                      std::string *why) {
  // What the path names is known only after the open, so the flags have to suit a FIFO or a
  // terminal too: without O_NONBLOCK, a FIFO with no writer would hold the call here.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    // Saved at once: the lstat below may overwrite errno before strerror needs it.
    const int err = errno;
    struct stat st;
    if (err == ENOENT || err == ENOTDIR) {
      set_why(why, "missing");
      return VS_ENOENT;
    }
    // ELOOP can also mean too many links earlier in the path, so lstat confirms that the last
    // component is itself a link before the reason says so.
    if (err == ELOOP && !follow && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      set_why(why, "a symbolic link, not followed");
      return VS_EIO;
    }
    set_why(why, std::string("unreadable: ") + strerror(err));
    return VS_EIO;
  }
  struct stat st;
  int rc = VS_OK;
  // fstat looks at the open descriptor, so the type and size checked belong to the file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    set_why(why, std::string("unreadable: ") + strerror(errno));
    rc = VS_EIO;
  } else if (!S_ISREG(st.st_mode)) {
    set_why(why, std::string(file_kind(st.st_mode)) + ", not a regular file");
    rc = VS_EIO;
  } else if (static_cast<std::uint64_t>(st.st_size) > most) {
    set_why(why, too_large(static_cast<std::uint64_t>(st.st_size), most));
    rc = VS_EIO;
  }
  char buf[8192];
  // Entered only when the checks above passed. A read interrupted by a signal (EINTR) is tried
  // again; another error ends the loop, and body keeps what was appended until then.
  while (rc == VS_OK) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      body.append(buf, static_cast<std::size_t>(n));
      if (body.size() > most) {  // grew while read
        set_why(why, too_large(body.size(), most) + " (growing)");
        rc = VS_EIO;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      set_why(why, std::string("unreadable: ") + strerror(errno));
      rc = VS_EIO;
    }
  }
  close(fd);
  return rc;
}

namespace {

// "line L, column C" of a byte offset, both counted from 1.
std::string place_of(const std::string &body, std::size_t offset) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (body[i] == '\n') {
      ++line;
      start = i + 1;
    }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - start + 1);
}

// The reader's first message ("* Line 3, Column 7\n  Missing ...\n") as "line 3, column 7: Missing
// ...".
std::string first_parse_error(const std::string &errors) {
  // Text without "Line " is passed on unchanged, so a reason is not lost when the reader words it
  // differently.
  std::size_t at = errors.find("Line ");
  if (at == std::string::npos) return errors;
  std::size_t end = errors.find('\n', at);
  std::string where = errors.substr(at, end == std::string::npos ? end : end - at);
  where[0] = 'l';
  std::size_t column = where.find(", Column ");
  // The match begins at the comma, so the "C" is two characters further on.
  if (column != std::string::npos) where[column + 2] = 'c';
  std::string message;
  if (end != std::string::npos) {
    // The message is the line after the position, without its indent. If nothing follows, from is
    // npos, message stays empty and the position alone is returned.
    std::size_t from = errors.find_first_not_of(' ', end + 1);
    std::size_t to = errors.find('\n', from);
    if (from != std::string::npos)
      message = errors.substr(from, to == std::string::npos ? to : to - from);
  }
  return message.empty() ? where : where + ": " + message;
}

}  // namespace

int read_device_info_text(const std::string &path, std::string &body, std::string *why) {
  // The default file may be a symbolic link, also when its path is given explicitly; at another
  // path a link at the end is refused.
  const std::string file = path.empty() ? std::string(VELTO_DEVICE_INFO_PATH) : path;
  body.clear();
  return read_regular_file(file, file == VELTO_DEVICE_INFO_PATH, kMaxDeviceInfoBytes, body, why);
}

int read_device_info(const std::string &path, Json::Value &root, std::string *why) {
  std::string body;
  int rc = read_device_info_text(path, body, why);
  return rc != VS_OK ? rc : parse_device_info(body, root, why);
}

int parse_device_info(const std::string &body, Json::Value &root, std::string *why) {
  // The reader takes a NUL byte for the end of the text; the document is the whole file.
  std::size_t nul = body.find('\0');
  if (nul != std::string::npos) {
    set_why(why, "not valid JSON at " + place_of(body, nul) + ": a NUL byte");
    return VS_EFORMAT;
  }
  // Strict mode also refuses comments, duplicate keys and text after the document.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), &parsed, &errors)) {
      set_why(why, "not valid JSON at " + first_parse_error(errors));
      return VS_EFORMAT;
    }
  } catch (const Json::Exception &) {
    // Nested beyond the reader's depth limit: it raises instead of failing.
    set_why(why, "not valid JSON: nested too deeply");
    return VS_EFORMAT;
  }
  // Strict mode already limits the root to an array or an object, so this turns away arrays.
  if (!parsed.isObject()) {
    set_why(why, "wrong shape: the root is no object");
    return VS_EFORMAT;
  }
  // Parsing went into a local value, so a failure leaves the caller's root as it was; the swap
  // hands over the tree without copying it.
  root.swap(parsed);
  return VS_OK;
}

// ports is set only on success and points at the value found in root, so root has to outlive its
// use.
int device_ports(const Json::Value &root, const Json::Value *&ports, std::string *why) {
  const Json::Value *p = member(root, "ports");
  if (!p || !p->isObject()) {
    set_why(why, "wrong shape: no \"ports\" object");
    return VS_EFORMAT;
  }
  ports = p;
  return VS_OK;
}

// The match is exact: "WAN", a missing role or a role that is no string makes the port no WAN
// port.
bool is_wan_port(const Json::Value &port) {
  const Json::Value *role = member(port, "role");
  return role && role->isString() && role->asString() == "wan";
}

}  // namespace velto::setup

using namespace velto::setup;

int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags) {
  out.clear();
  std::string &why = last_wan_info_error;
  why.clear();
  const std::string file = path.empty() ? std::string(VELTO_DEVICE_INFO_PATH) : path;
  if (flags != 0) {
    why = file + ": flags " + std::to_string(flags) + " not supported";
    return VS_EINVAL;
  }
  Json::Value root;
  const Json::Value *ports = nullptr;
  int rc = read_device_info(file, root, &why);
  if (rc == VS_OK) rc = device_ports(root, ports, &why);
  // Counted before anything is stored, so a file over the limit leaves out empty rather than
  // partly filled.
  if (rc == VS_OK) {
    std::size_t wan_ports = 0;
    for (const Json::Value &port : *ports) wan_ports += is_wan_port(port);
    if (wan_ports > kMaxWanPorts) {
      why = std::to_string(wan_ports) + " WAN ports, over the limit of " +
            std::to_string(kMaxWanPorts);
      rc = VS_EFORMAT;
    }
  }
  // Keyed by port name, not by interface. The values are copied, as root ends with this call.
  if (rc == VS_OK)
    for (auto it = ports->begin(); it != ports->end(); ++it)
      if (is_wan_port(*it)) out.emplace(it.name(), *it);
  if (rc != VS_OK) why = file + ": " + why;
  return rc;
}

std::string get_wan_info_error() { return last_wan_info_error; }
