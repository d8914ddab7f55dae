#include "log.h"

#include <easylogging++.h>
#include <sys/stat.h>
#include <velto/paths.h>

#include <cctype>
#include <cstring>

#include "linkcfg.h"

// The one definition of easylogging++'s storage in every program that links this library.
INITIALIZE_EASYLOGGINGPP

std::string SEPARATE_LINE = "========================================";

namespace {

// The tag becomes part of the record format, where '%' would start a specifier.
std::string format_tag(const char *tag) {
  std::string out;
  for (const char *p = tag ? tag : ""; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') out += *p;
  return out.empty() ? "-" : out;
}

}  // namespace

void INITIALIZE_LOG(const char *tag) {
  const std::string format =
      "%datetime " + format_tag(tag) + " %logger %level %fbase:%line %func: %msg";

  mkdir(VELTO_PATH("/var"), 0755);
  mkdir(VELTO_PATH("/var/log"), 0755);
  mkdir(VELTO_LOG_DIR, 0755);

  el::Configurations to_file;
  to_file.setToDefault();
  to_file.setGlobally(el::ConfigurationType::Enabled, "true");
  to_file.setGlobally(el::ConfigurationType::Format, format);
  to_file.setGlobally(el::ConfigurationType::ToFile, "true");
  to_file.setGlobally(el::ConfigurationType::Filename, VELTO_LOG_DIR "/linkcfg.log");
  to_file.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureLogger("default", to_file);

  // "Standard output" of easylogging++ is standard error in this build (ELPP_CUSTOM_COUT), so that
  // records never mix with a program's own output.
  el::Configurations to_stderr;
  to_stderr.setToDefault();
  to_stderr.setGlobally(el::ConfigurationType::Enabled, "true");
  to_stderr.setGlobally(el::ConfigurationType::Format, format);
  to_stderr.setGlobally(el::ConfigurationType::ToFile, "false");
  to_stderr.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
  el::Loggers::reconfigureLogger("other", to_stderr);

  el::Loggers::addFlag(el::LoggingFlag::ImmediateFlush);
}

namespace linkcfg {

int report(int code, const std::string &what, const char *file, int line, const char *func) {
  if (code != 0)
    el::base::Writer(el::Level::Error, file, line, func).construct(1, "default")
        << what << ": " << std::strerror(-code) << " (" << code << ")";
  return code;
}

}  // namespace linkcfg
