// Files in tests: whole files read and written, lines, temporary folders, fixed files put back.
#ifndef VELTO_TEST_FILES_H
#define VELTO_TEST_FILES_H

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

std::string read_file(const std::string &path);  // empty when the file cannot be read
// Makes the parent folders; throws when the file cannot be written.
void write_file(const std::string &path, const std::string &text);
std::vector<std::string> read_lines(const std::string &path);
// Lines of text, split at line feeds; a last piece without a line feed is kept as a line too.
std::vector<std::string> split_lines(const std::string &text);

// Whether the file holds text.
bool file_has(const std::string &path, const std::string &text);

// How often needle stands in text (occurrences that do not overlap), or line among lines.
std::size_t count_of(const std::string &text, const std::string &needle);
std::size_t count_of(const std::vector<std::string> &lines, const std::string &line);

// A new, empty folder under parent (made when missing); removed by the caller. Throws when it
// cannot be made.
std::string make_temp_dir(const std::string &parent, const std::string &prefix);

// A fresh folder under /tmp, removed with everything in it at the end of the scope. Throws when it
// cannot be made: an empty path would put a caller's files at the root.
class temp_dir {
 public:
  explicit temp_dir(const std::string &prefix = "velto_test.");
  ~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

#endif
