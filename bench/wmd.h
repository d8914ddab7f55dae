// The installed velto_wmd under the build's staging root: started in the foreground, ready once
// it answers "help", ended on every way out of the benchmark.
#ifndef BENCH_WMD_H
#define BENCH_WMD_H

#include <memory>
#include <string>
#include <vector>

#include "proc.h"

namespace bench {

extern const char kService[];  // the daemon's bus service
std::string root_path(const std::string &path);
std::string lib_dir();  // where the installed libraries are

class wmd_daemon {
 public:
  // env: NAME=VALUE pairs besides LD_LIBRARY_PATH=<root>/usr/lib; the daemon's standard output
  // and error go to out_path.
  wmd_daemon(const std::vector<std::string> &env, const std::string &out_path);
  ~wmd_daemon();
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<child> process_;
};

// While this lives, a copy of the WAN setup double stands at the installed library's path, which
// the daemon opens at start, so that both the link and the dlopen reach the double. The library is
// put back when this goes and on every way out of the benchmark but SIGKILL; after that, the next
// one (or bench/run.sh) puts it back first. One at a time.
class setup_double_in_place {
 public:
  explicit setup_double_in_place(const std::string &double_path,
                                 const std::string &installed = setup_lib_path());
  ~setup_double_in_place();
  static std::string setup_lib_path();

 private:
  std::string installed_, aside_;
};

// cbus_call to the daemon; the reply, or a failure that ends the benchmark.
std::string call_wmd(const char *command, const std::string &body);

}  // namespace bench

#endif
