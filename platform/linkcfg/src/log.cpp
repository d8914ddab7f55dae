#include "log.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <velto/paths.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "linkcfg.h"

// The one definition of easylogging++'s storage in every program that links this library.
INITIALIZE_EASYLOGGINGPP

std::string SEPARATE_LINE = "========================================";

namespace {

const char *const kLogFile = VELTO_LOG_DIR "/linkcfg.log";

// The tag becomes part of the record format, where '%' would start a specifier.
std::string format_tag(const char *tag) {
  std::string out;
  for (const char *p = tag ? tag : ""; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') out += *p;
  return out.empty() ? "-" : out;
}

// The record time as easylogging++'s default %datetime spells it.
std::string datetime_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ",%03ld", static_cast<long>(tv.tv_usec / 1000));
  return buf;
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
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    fd_ = ::open(path_, flags, 0644);
    if (fd_ < 0 && errno == ENOENT) {
      mkdir(VELTO_PATH("/var"), 0755);
      mkdir(VELTO_PATH("/var/log"), 0755);
      mkdir(VELTO_LOG_DIR, 0755);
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

// Sends the records of "default" to the log file and those of "other" to standard error; for both
// loggers easylogging++'s own destinations are off, so nothing else writes them.
class linkcfg_dispatch : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData *data) override {
    if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
    const el::LogMessage *msg = data->logMessage();
    const std::string &id = msg->logger()->id();
    sink *to = id == "default" ? &file_sink : id == "other" ? &stderr_sink : nullptr;
    if (to) to->write_record(id, record_tag, msg->logger()->logBuilder()->build(msg, true));
  }
};

// Our format and no destination of easylogging++'s own (the dispatch above writes the records).
// Set in place: building a fresh set of configurations for each logger costs more than the rest of
// a short program's run.
void configure(el::Configurations *conf, const std::string &format) {
  conf->set(el::Level::Global, el::ConfigurationType::Enabled, "true");
  conf->set(el::Level::Global, el::ConfigurationType::Format, format);
  conf->set(el::Level::Global, el::ConfigurationType::ToFile, "false");
  conf->set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
}

}  // namespace

void INITIALIZE_LOG(const char *tag) {
  record_tag = format_tag(tag);
  const std::string format = "%datetime " + record_tag + " %logger %level %fbase:%line %func: %msg";

  mkdir(VELTO_PATH("/var"), 0755);
  mkdir(VELTO_PATH("/var/log"), 0755);
  mkdir(VELTO_LOG_DIR, 0755);

  for (const char *id : {"default", "other"}) {
    if (!el::Loggers::hasLogger(id)) continue;
    el::Logger *logger = el::Loggers::getLogger(id);
    configure(logger->configurations(), format);
    logger->reconfigure();
  }
  // "other" is made on its first record (most runs write none), from these defaults.
  configure(ELPP->registeredLoggers()->defaultConfigurations(), format);
  el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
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
