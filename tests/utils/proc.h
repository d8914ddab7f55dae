// Running a program the way a shell would, for tests of the utilities.
#ifndef UTILS_TEST_PROC_H
#define UTILS_TEST_PROC_H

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

// Runs exe with argv (argv[0] included, as the program sees it) and the caller's environment changed
// by env; NALOG is removed unless env sets it. Standard input is /dev/null.
proc_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                        const std::vector<env_var> &env = {});

// Runs a shell command line; its exit status, or -1.
int shell(const std::string &command);

std::string read_text(const std::string &path);  // empty when the file cannot be read
void write_text(const std::string &path, const std::string &text);
std::vector<std::string> read_lines(const std::string &path);

// A new, empty folder under parent (made when missing); removed by the caller.
std::string make_temp_dir(const std::string &parent, const std::string &prefix);

#endif
