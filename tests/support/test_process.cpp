/*
 * Starts children and collects their output and status. run_program and text_of_child block until
 * the child is done, while a process object keeps its child running and records in reaped_ whether
 * its PID has been waited for. wait_pid does the timed waiting by polling. run_program throws when
 * it cannot start a child; process and wait_pid report a support failure instead.
 */
#include "test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "test_failure.h"

namespace {

std::string drain(int fd) {
  std::string out;
  // The child wrote through the same open file, so the shared offset stands at the end of its
  // output.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Death by a signal gives -1, which no normal exit can.
int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

exit_info decode(int status) {
  exit_info info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signo = WTERMSIG(status);
  }
  return info;
}

}  // namespace

extern char **environ;

proc_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                        const std::vector<env_var> &env) {
  // Memory files, unlike pipes, do not fill up and block a child that writes a lot, so the parent
  // can wait first and read afterwards. The dup2 copies in the child lose the close-on-exec flag
  // and survive exec.
  int out_fd = memfd_create("stdout", MFD_CLOEXEC);
  int err_fd = memfd_create("stderr", MFD_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("memfd_create failed");

  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  // The child's environment is made here: between fork and exec only async-signal-safe calls, as
  // the caller may run threads.
  std::vector<std::string> vars;
  // Picks the inherited entries to drop: NALOG, and each name that env sets or unsets. The "=" in
  // the comparison keeps a change to "PATH" from dropping "PATH_X=1".
  auto changed = [&](const std::string &entry) {
    if (entry.rfind("NALOG=", 0) == 0) return true;
    for (const auto &v : env)
      if (entry.rfind(v.name + "=", 0) == 0) return true;
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (!changed(*e)) vars.emplace_back(*e);
  // A variable without a value was dropped above and is not added again, so the child runs without
  // it.
  for (const auto &v : env)
    if (v.value) vars.push_back(v.name + "=" + *v.value);
  // Pointers are taken once vars is complete, since growing the vector could move the strings.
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
  // A signal handled in the parent can interrupt the wait; the child is still to be reaped then.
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

int quiet_shell(const std::string &command) { return shell(command + " >/dev/null 2>&1"); }

std::string shell_output(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last check after the deadline, so a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool wait_for(const std::function<bool()> &pred, int seconds) {
  return wait_for(pred, std::chrono::seconds(seconds));
}

// Runs fn in a forked copy of this process, so its changes to memory do not reach the caller. A
// child that exceeds the alarm dies of SIGALRM, which gives nullopt like any other failure.
std::optional<std::string> text_of_child(const std::function<std::string()> &fn, unsigned seconds) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(out[0]);
    alarm(seconds);
    const std::string text = fn();
    if (write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  // While the parent held a write end itself, the read loop would not see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reading comes before waitpid: a text larger than the pipe's buffer would otherwise leave the
  // child stuck in write and the parent stuck waiting.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::vector<std::string> environment_with(const std::vector<std::string> &vars) {
  // Keyed by name, so a later entry replaces an earlier one: an inherited "A=1" and a given "A=2"
  // leave just "A=2".
  std::map<std::string, std::string> by_name;
  for (char **e = environ; *e; ++e) {
    const std::string var = *e;
    by_name[var.substr(0, var.find('='))] = var;
  }
  for (const std::string &var : vars) by_name[var.substr(0, var.find('='))] = var;
  std::vector<std::string> out;
  for (const auto &v : by_name) out.push_back(v.second);
  return out;
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped, so its status can still be fetched later. An error,
  // such as a PID already reaped, counts as ended.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  // With the child still running, waitid succeeds but si_pid stays 0.
  return info.si_pid == pid;
}

process::process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &out_path, const std::string &cwd,
                 const std::function<void()> &in_child) {
  const std::vector<std::string> envs = environment_with(env);
  std::vector<char *> args, vars;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &v : envs) vars.push_back(const_cast<char *>(v.c_str()));
  vars.push_back(nullptr);

  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    // Opened before chdir, so a relative out_path is resolved against the parent's folder, not
    // cwd.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = open("/dev/null", O_RDONLY);
    if (out < 0 || null_in < 0) _exit(126);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Runs after the redirection, so anything it writes to descriptors 1 and 2 lands in out_path.
    if (in_child) in_child();
    // execve does not search PATH, so argv needs at least one element and its first must be a
    // usable path.
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  if (pid_ < 0) support_failure(std::string("fork: ") + strerror(errno));
}

process::~process() {
  // A PID already reaped may belong to another process by now, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

exit_info process::wait(int seconds) {
  if (pid_ <= 0 || reaped_) return {};
  exit_info info = wait_pid(pid_, seconds);
  // After a timeout this stays false, so a later wait, signal or the destructor still acts on the
  // child.
  reaped_ = info.exited || info.signo != 0;
  return info;
}

void process::signal(int signo) const {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

// Checks before looking at the clock, so even 0 seconds picks up a child that has already ended. A
// waitpid error returns an empty result without a support failure.
exit_info wait_pid(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0) return {};
    if (std::chrono::steady_clock::now() >= end) {
      support_failure("process " + std::to_string(pid) + " still runs after " +
                      std::to_string(seconds) + " s");
      return {};
    }
    pause_briefly();
  }
}

void end_pid(pid_t pid) {
  // kill treats 0 and negative numbers as process groups or as every process it may signal.
  if (pid <= 0) return;
  // Zero means a child that still runs, the one case that needs the kill.
  if (waitpid(pid, nullptr, WNOHANG) != 0) return;  // reaped now, or not ours
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
