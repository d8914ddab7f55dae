// A hook for the hook runner's tests: appends one line about how it was run to the file "record"
// beside its folder: its name, argv[0], the event's variables, every variable's name, its open
// descriptors, what its standard input is and whether it leads a process group of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
  const std::string path = argv[0];
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string line = "name=" + name + "|argv0=" + path + "|argc=" + std::to_string(argc);
  for (const char *v : {"ACTION", "PREVIOUS", "PORT", "IFNAME", "GATEWAY", "REASON", "TIME", "SEQ",
                        "WEIGHT", "TABLE", "PATH"}) {
    const char *val = getenv(v);
    line += std::string("|") + v + "=" + (val ? val : "<unset>");
  }
  std::vector<std::string> names;
  for (char **e = environ; *e; ++e) names.emplace_back(*e, std::strcspn(*e, "="));
  std::sort(names.begin(), names.end());
  line += "|env=";
  for (std::size_t i = 0; i < names.size(); ++i) line += (i ? "," : "") + names[i];
  line += "|fds=";
  if (DIR *d = opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    for (std::size_t i = 0; i < fds.size(); ++i) line += (i ? "," : "") + std::to_string(fds[i]);
  }
  char in[256] = {0};
  ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
  line += "|stdin=" + std::string(in, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += "|group_leader=" + std::to_string(getpgrp() == getpid());
  char cwd[256] = {0};
  line += "|cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?");
  line += "\n";
  int fd = open((dir + "/../record").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok ? 0 : 3;
}
