// Programs run by tests: to the end with their output, or a shell command line.
#ifndef VELTO_TEST_PROCESS_H
#define VELTO_TEST_PROCESS_H

#include <optional>
#include <string>
#include <vector>

struct proc_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status 0..255, or -1 when the program did not exit normally
};

// value nullopt removes the variable.
struct env_var {
  std::string name;
  std::optional<std::string> value;
};

// Runs exe with argv (argv[0] included, as the program sees it) and the caller's environment
// changed by env; NALOG is removed unless env sets it. Standard input is /dev/null.
proc_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                        const std::vector<env_var> &env = {});

// Runs a shell command line; its exit status, or -1.
int shell(const std::string &command);

// Exit status of a program that returns code.
inline int status_of(int code) { return code & 0xff; }

#endif
