// Binding of empty handler slots, the name order of the table, and the dispatch of each request.
#include <dlfcn.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <json/json.h>

#include "dispatch.h"
#include "errors.h"
#include "wmd_log.h"
#include "wmd_paths.h"

namespace velto::wmd {

namespace {

// Opened once at start and never closed.
void *lib_handle = nullptr;

// The command name a help request asks for: the body's "method" as text, or empty for the
// general help text (no body, not JSON, not an object, or a "method" that is no single value).
std::string help_method(const char *body, uint64_t length) {
  if (length == 0) return {};
  try {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(body, body + length, root, false) || !root.isObject()) return {};
    const Json::Value method = root.get("method", Json::Value());
    if (method.isArray() || method.isObject()) return {};
    return method.asString();
  } catch (const std::exception &) {
    // The parser refuses a body nested too deep by raising.
    return {};
  }
}

// A help text and a line feed on standard output, as puts writes them. Standard output may be a
// pipe or a journal stream that nobody drains: the line is written only when there is room for it
// now, so a stalled reader never holds a request thread (a help text is far below a pipe buffer).
void print_help_text(const char *text) {
  static std::mutex out_lck;
  const std::lock_guard<std::mutex> hold(out_lck);
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  char line_end[] = "\n";
  iovec parts[2] = {{const_cast<char *>(text), strlen(text)}, {line_end, 1}};
  // A failed write (no reader left) changes nothing: the reply still goes out.
  (void)writev(STDOUT_FILENO, parts, 2);
}

}  // namespace

int load_cmd_symbols() {
  lib_handle = dlopen(WMD_SETUP_LIB, RTLD_LAZY);
  if (lib_handle == nullptr) {
    log_error("Link lib: ", WMD_SETUP_LIB, " failed.\n");
    return WMD_ERR_LINK_LIB;
  }
  for (cmd_entry &entry : cmd_tbl) {
    if (entry.handler != nullptr) continue;
    entry.handler = reinterpret_cast<cmd_handler>(dlsym(lib_handle, entry.name));
    log_write(log_level::debug, detail::compose("Load symbol: ", entry.name, "... "), true);
    log_write(log_level::debug, entry.handler != nullptr ? "success.\n" : "fail.\n");
  }
  return 0;
}

int cmd_compare(const void *a, const void *b) {
  return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

void sort_cmd_table() { qsort(cmd_tbl, CMD_COUNT, sizeof(cmd_entry), cmd_compare); }

cmd_entry *find_cmd(const char *name) {
  return static_cast<cmd_entry *>(
      bsearch(&name, cmd_tbl, CMD_COUNT, sizeof(cmd_entry), cmd_compare));
}

int help_handler(cbus_io *io, int) {
  uint64_t length = 0;
  const char *body = cbus_io_read(io, &length);
  const std::string wanted = help_method(body, length);
  // A name with a NUL inside names no command, though its text before the NUL may.
  const cmd_entry *entry =
      wanted.find('\0') == std::string::npos ? find_cmd(wanted.c_str()) : nullptr;

  cbus_io_realloc(io, 0);
  if (wanted.empty()) {
    cbus_io_write(io, help_msg, strlen(help_msg));
  } else if (entry != nullptr) {
    print_help_text(entry->help_text);
    cbus_io_write(io, entry->help_text, strlen(entry->help_text));
  }
  cbus_reply(io);
  return 0;
}

}  // namespace velto::wmd

extern "C" void service_handler(const char *command, cbus_io *io, int fd) {
  using namespace velto::wmd;
  log_debug("command: ", from_peer(command));
  const cmd_entry *entry = strcmp(command, "help") == 0 ? nullptr : find_cmd(command);
  // A slot that binding left empty gets the help answer, as an unknown name does.
  if (entry != nullptr && entry->handler != nullptr) {
    const int ret = entry->handler(io, fd);
    if (ret != 0) log_error("CB failed, Ret: ", ret);
  } else {
    help_handler(io, fd);
  }
  cbus_io_free(io);
  close(fd);
}
