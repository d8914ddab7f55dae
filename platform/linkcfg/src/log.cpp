#include "log.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velto/paths.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "linkcfg.h"

// The one definition of easylogging++'s storage in every program that links this library.
INITIALIZE_EASYLOGGINGPP

std::string SEPARATE_LINE = "========================================";

namespace {

const char *const kLogFile = VELTO_LOG_DIR "/linkcfg.log";

// The log folder, and its parents when they are missing (mode 0755): one call when it exists.
void make_log_dir() {
  if (mkdir(VELTO_LOG_DIR, 0755) == 0 || errno != ENOENT) return;
  mkdir(VELTO_PATH("/var"), 0755);
  mkdir(VELTO_PATH("/var/log"), 0755);
  mkdir(VELTO_LOG_DIR, 0755);
}

// The tag becomes part of the record format, where '%' would start a specifier.
std::string format_tag(const char *tag) {
  std::string out;
  for (const char *p = tag ? tag : ""; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') out += *p;
  return out.empty() ? "-" : out;
}

// The record time as easylogging++'s default %datetime spells it.
std::string datetime_now() {
  static const el::base::SubsecondPrecision kMilliseconds(3);
  return el::base::utils::DateTime::getDateTime("%Y-%M-%d %H:%m:%s,%g", &kMilliseconds);
}

// One destination of records: written with one write(2) per record, so that a failed write (a
// full file system, a closed pipe) leaves no stream state behind. Records that cannot be written
// are counted, and the first record that can be written again is preceded by one line saying how
// many were lost. A record cut short by a full file system is ended with a line break then.
// The log file is opened on its first record (mode 0644: it holds no secrets, and a umask can only
// narrow it), and opened anew after every failure, so that a replaced file or folder is found.
class sink {
 public:
  sink(const char *path, int fd) : path_(path), fd_(fd) {}

  void write_record(const std::string &logger, const std::string &tag, const std::string &line) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!open()) return lost(errno);
    if (torn_ || lost_ > 0) {
      std::string note = torn_ ? "\n" : "";
      if (lost_ > 0)
        note += datetime_now() + " " + tag + " " + logger + " WARNING " + std::to_string(lost_) +
                (lost_ == 1 ? " record" : " records") + " could not be written (" +
                std::strerror(lost_errno_) + ")\n";
      if (!put(note)) return lost(errno);
      torn_ = false;
      lost_ = 0;
    }
    if (!put(line)) lost(errno);
  }

 private:
  bool open() {
    if (fd_ >= 0) return true;
    // No link followed: the log folder is the WAN daemon's group's to write as well, and a link
    // there must not lead a command run as root to append to a file of its choice.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    fd_ = ::open(path_, flags, 0644);
    if (fd_ < 0 && errno == ENOENT) {
      make_log_dir();
      fd_ = ::open(path_, flags, 0644);
    }
    return fd_ >= 0;
  }

  // Whole text written; on a failure torn_ tells whether part of it was.
  bool put(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        if (done > 0) torn_ = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void lost(int err) {
    if (lost_++ == 0) lost_errno_ = err;
    if (path_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  const char *const path_;  // null: fd_ is given and stays open
  int fd_;
  std::mutex lock_;
  unsigned long lost_ = 0;
  int lost_errno_ = 0;
  bool torn_ = false;
};

sink file_sink(kLogFile, -1);
sink stderr_sink(nullptr, STDERR_FILENO);
std::string record_tag = "-";

// Every record of the process comes here, easylogging++'s own dispatch being removed: those of
// "default" go to the log file, all others ("other") to standard error, each as one line
//   <datetime> <tag> <logger> <LEVEL> <file base name>:<line> <function>: <message>
// spelled as easylogging++ spells these fields. Formatting here rather than through logger
// configurations leaves nothing to configure in easylogging++, which would cost more than the
// rest of a short program's run.
class linkcfg_dispatch : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData *data) override {
    if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
    const el::LogMessage *msg = data->logMessage();
    const std::string &id = msg->logger()->id();
    char file[el::base::consts::kSourceFilenameMaxLength] = "";
    el::base::utils::File::buildBaseFilename(msg->file(), file);
    std::string line = datetime_now();
    line += ' ';
    line += record_tag;
    line += ' ';
    line += id;
    line += ' ';
    line += el::LevelHelper::convertToString(msg->level());
    line += ' ';
    line += file;
    line += ':';
    line += std::to_string(msg->line());
    line += ' ';
    line += msg->func();
    line += ": ";
    line += msg->message();
    line += '\n';
    (id == "default" ? file_sink : stderr_sink).write_record(id, record_tag, line);
  }
};

}  // namespace

void INITIALIZE_LOG(const char *tag) {
  record_tag = format_tag(tag);
  make_log_dir();

  // "other" is made on its first record (most runs write none).
  el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
  el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>(
      "DefaultLogDispatchCallback");
  el::Helpers::installLogDispatchCallback<linkcfg_dispatch>("linkcfg_dispatch");
}

namespace linkcfg {

int report(int code, const std::string &what, const char *file, int line, const char *func) {
  if (code != 0)
    el::base::Writer(el::Level::Error, file, line, func).construct(1, "default")
        << what << ": " << std::strerror(-code) << " (" << code << ")";
  return code;
}

}  // namespace linkcfg
