// Helpers of the utilities' tests: running programs, files, JSON, table row names.
#ifndef UTILS_TEST_SUPPORT_H
#define UTILS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <json/json.h>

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

std::string read_text(const std::string &path);  // empty when the file cannot be read
void write_text(const std::string &path, const std::string &text);
std::vector<std::string> read_lines(const std::string &path);

// A new, empty folder under parent (made when missing); removed by the caller.
std::string make_temp_dir(const std::string &parent, const std::string &prefix);

// The JSON document of text; a test failure when it is none.
Json::Value json_of(const std::string &text);

// Exit status of a program that returns code.
inline int status_of(int code) { return code & 0xff; }

// Fixed files that a test changes: each is put back as it was found (or removed) at the end.
class kept_files {
 public:
  explicit kept_files(const std::vector<std::string> &paths);
  ~kept_files();
  kept_files(const kept_files &) = delete;
  kept_files &operator=(const kept_files &) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Test names from the "name" member of table rows.
struct row_name {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T> &p) const {
    return p.param.name;
  }
};

#endif
