/*
 * File helpers in two layers. read_file and write_file handle whole files in binary, and file_has
 * and kept_files build on them. Reading a missing file yields an empty result, while a failed
 * write or a folder that cannot be made throws.
 */
#include "test_files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The flush brings out a failed open as well as a failed write, which the stream's destructor
  // would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", because start then equals the size and
  // the loop ends.
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string make_temp_dir(const std::string &parent, const std::string &prefix) {
  std::filesystem::create_directories(parent);
  // mkdtemp overwrites the six X's in place, so tmpl itself becomes the folder's path.
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed under " + parent);
  return tmpl;
}

temp_dir::temp_dir(const std::string &prefix) : path_(make_temp_dir("/tmp", prefix)) {}

std::size_t count_of(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  // An empty needle would match without moving forward, and the loop below would not end.
  if (needle.empty()) return 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool file_has(const std::string &path, const std::string &text) {
  return read_file(path).find(text) != std::string::npos;
}

// A missing file is saved as nullopt, distinct from an empty text, so the destructor removes the
// first and rewrites the second as an empty file.
kept_files::kept_files(const std::vector<std::string> &paths) {
  for (const auto &path : paths)
    saved_.push_back({path, std::filesystem::exists(path)
                                ? std::optional<std::string>(read_file(path))
                                : std::nullopt});
}

kept_files::~kept_files() {
  for (const auto &[path, text] : saved_) {
    if (text)
      write_file(path, *text);
    else
      std::filesystem::remove(path);
  }
}
