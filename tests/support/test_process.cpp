#include "test_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

std::string drain(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

proc_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                        const std::vector<env_var> &env) {
  int out_fd = memfd_create("stdout", MFD_CLOEXEC);
  int err_fd = memfd_create("stderr", MFD_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("memfd_create failed");

  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  // The child's environment is made here: between fork and exec only async-signal-safe calls, as
  // the caller may run threads.
  std::vector<std::string> vars;
  auto changed = [&](const std::string &entry) {
    if (entry.rfind("NALOG=", 0) == 0) return true;
    for (const auto &v : env)
      if (entry.rfind(v.name + "=", 0) == 0) return true;
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (!changed(*e)) vars.emplace_back(*e);
  for (const auto &v : env)
    if (v.value) vars.push_back(v.name + "=" + *v.value);
  std::vector<char *> envp;
  for (auto &v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(exe.c_str(), args.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  proc_result r;
  r.out = drain(out_fd);
  r.err = drain(err_fd);
  r.status = exit_status(wstatus);
  return r;
}

int shell(const std::string &command) {
  int wstatus = std::system(command.c_str());
  return wstatus < 0 ? -1 : exit_status(wstatus);
}
