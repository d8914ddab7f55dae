// The hooks of one event: the folder listed once, and each hook opened and checked through the
// descriptor that then runs, so that a root daemon runs nothing that others could have replaced.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hook_runner.h"

namespace velto::setup {

namespace {

// Why a root daemon must not run what it names; empty when it may.
std::string unsafe(const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return "owned by uid " + std::to_string(st.st_uid) + ", not by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return "";
}

// Why a folder on the way from / to the open file fd must not be trusted; empty when none.
std::string unsafe_folders(int fd) {
  char buf[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return "link not followed, its file's path is unknown";
  std::string path(buf, static_cast<std::size_t>(n));
  for (std::size_t end = path.rfind('/');; end = path.rfind('/', end - 1)) {
    const std::string folder = end ? path.substr(0, end) : "/";
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "link through " + folder + ", not a folder";
    if (std::string why = unsafe(st); !why.empty()) return "link through " + folder + " " + why;
    if (end == 0) return "";
  }
}

}  // namespace

std::vector<std::string> worker::list_hooks(int &dir) {
  std::vector<std::string> names;
  dir = open(s_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOTDIR)
      s_.log(log_level::warning, "hooks: " + s_.dir + " is no folder, no hook run");
    else if (errno != ENOENT)
      s_.log(log_level::warning, "hooks: folder " + s_.dir + " not read: " + strerror(errno));
    return names;
  }
  struct stat st;
  std::string why = fstat(dir, &st) != 0 ? std::string(strerror(errno)) : unsafe(st);
  if (!why.empty()) {
    s_.log(log_level::warning, "hooks: folder " + s_.dir + " " + why + ", no hook run");
    return names;
  }
  int listing = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR *d = listing < 0 ? nullptr : fdopendir(listing);
  if (!d) {
    if (listing >= 0) close(listing);
    s_.log(log_level::warning, "hooks: folder " + s_.dir + " not read: " + strerror(errno));
    return names;
  }
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int worker::open_hook(const job &j, const std::string &name) {
  struct stat st;
  if (fstatat(j.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;  // gone
  const bool linked = S_ISLNK(st.st_mode);
  int fd = openat(j.dir, name.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;  // a dangling link, or gone
  std::string why;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) {
    close(fd);
    return -1;
  }
  why = unsafe(st);
  if (why.empty() && linked) why = unsafe_folders(fd);
  if (!why.empty()) {
    s_.log(log_level::warning, "hook " + name + ": skipped, " + why);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace velto::setup
