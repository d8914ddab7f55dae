/* ctlbus: command-line client of the bus: the plain C client code and jsoncpp, the JSON library
 * the daemon reads its requests with, for checking bodies and printing replies and events. */
#include "frame.h"

#include <ctlbus.h>
#include <json/json.h>
#include <velto/paths.h>

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#ifndef CTLBUS_VERSION
#define CTLBUS_VERSION "0"
#endif

enum {
  kExitReply = 0,
  kExitOther = 1, /* malformed reply, request too large, no memory, output error */
  kExitUsage = 2,
  kExitNoReply = 3,
  kExitNoService = 4,
  kExitTimeout = 5,
  kExitRefused = 6,
  kExitErrorMember = 7 /* with -e: the reply is a JSON object whose numeric "error" is not 0 */
};

static const char kUsageText[] =
    "Usage: ctlbus [OPTIONS] call SERVICE COMMAND [BODY]\n"
    "       ctlbus [OPTIONS] help SERVICE [COMMAND]\n"
    "       ctlbus [OPTIONS] listen SERVICE [EVENT]\n"
    "       ctlbus [OPTIONS] list\n"
    "\n"
    "  call   send COMMAND to SERVICE with BODY ('-' reads standard input; none sends no body)\n"
    "         and write the reply to standard output as it came\n"
    "  help   ask SERVICE for its help text, or for that of COMMAND\n"
    "  listen print SERVICE's events (only those named EVENT when given), one JSON line each,\n"
    "         until interrupted\n"
    "  list   the services in the bus folder, one a line; one that keeps this user out is marked\n"
    "         \"(refused)\", one that is stopped \"(stopped)\"\n"
    "\n"
    "Options may stand anywhere before \"--\"; a BODY or COMMAND that starts with '-' goes after it.\n"
    "\n"
    "  -t, --timeout SECONDS  wait at most this long (default 30, 0 waits forever)\n"
    "      --dir DIR          the bus folder (default $CTLBUS_DIR, else " VELTO_CTLBUS_DIR ")\n"
    "  -e, --error-status     exit 7 when the reply is a JSON object whose numeric \"error\" is not 0\n"
    "      --compact          print a JSON reply on one line (other replies as they came)\n"
    "      --reconnect        listen: wait for a service that is not there or goes away, and\n"
    "                         subscribe again\n"
    "      --raw              send BODY as it is, JSON or not (by default a BODY that is not JSON\n"
    "                         is refused with its line and column, exit 2)\n"
    "  -h, --help             this text\n"
    "      --version          the version\n"
    "\n"
    "Exit status: 0 a reply came, 1 other failure (malformed reply, request too large, output\n"
    "error), 2 usage error or a BODY that is not JSON, 3 no reply, 4 no such service or cannot\n"
    "connect, 5 timeout, 6 refused, 7 with -e the reply's \"error\" is not 0. listen: 0 on SIGINT\n"
    "or SIGTERM, 4 the service stopped, 3 the service closed the subscription.\n";

static int usage_error(const char *what) {
  fprintf(stderr, "ctlbus: %s (see ctlbus --help)\n", what);
  return kExitUsage;
}

static int usage_error_at(const char *what, const char *word) {
  fprintf(stderr, "ctlbus: %s '%s' (see ctlbus --help)\n", what, word);
  return kExitUsage;
}

/* How a reply is printed and judged; whether a body goes out unchecked. */
static int error_status, compact, raw;

/* JSON as the daemon's own library reads it, but strict about what a person gets wrong: no
 * comments, no trailing commas, nothing after the value. A nesting deeper than the stack limit
 * is no JSON here. */
static bool parse_json(const char *text, size_t len, Json::Value *out, std::string *errs) {
  static const std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder b;
    b["allowComments"] = false;
    b["allowTrailingCommas"] = false;
    b["allowSingleQuotes"] = false;
    b["allowSpecialFloats"] = false;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = false; /* the last member counts, as in the daemon */
    b["skipBom"] = false;
    b["stackLimit"] = 512;
    return b.newCharReader();
  }());
  try {
    return reader->parse(text, text + len, out, errs);
  } catch (const std::exception &e) { /* the stack limit */
    if (errs) *errs = e.what();
    return false;
  }
}

static std::string json_text(const Json::Value &v, const char *indent) {
  Json::StreamWriterBuilder w;
  w["indentation"] = indent;
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

/* 1 when the value is an object whose numeric member "error" is not 0. */
static int error_nonzero(const Json::Value &v) {
  if (!v.isObject()) return 0;
  const Json::Value &e = v["error"];
  switch (e.type()) {
    case Json::intValue: return e.asLargestInt() != 0;
    case Json::uintValue: return e.asLargestUInt() != 0;
    case Json::realValue: return e.asDouble() != 0;
    default: return 0;
  }
}

/* A body to send must be JSON, unless --raw: the first error's line and column, and exit 2. */
static int check_body(const char *service, const char *body, size_t len) {
  if (raw || len == 0) return 0;
  Json::Value v;
  std::string errs;
  if (parse_json(body, len, &v, &errs)) return 0;
  int line = 0, column = 0;
  std::string what = errs;
  size_t nl = errs.find('\n');
  if (sscanf(errs.c_str(), "* Line %d, Column %d", &line, &column) == 2 && nl != std::string::npos) {
    what = errs.substr(nl + 1);
    what = what.substr(what.find_first_not_of(' '));
    what = what.substr(0, what.find('\n'));
  }
  while (!what.empty() && (what.back() == '.' || what.back() == '\n')) what.pop_back();
  if (line > 0)
    fprintf(stderr, "ctlbus: %s: the body is not JSON: line %d, column %d: %s (--raw sends it as it is)\n",
            service, line, column, what.c_str());
  else
    fprintf(stderr, "ctlbus: %s: the body is not JSON: %s (--raw sends it as it is)\n", service, what.c_str());
  return kExitUsage;
}

/* SECONDS as a decimal number, fractions allowed; -1 when it is not one. */
static int parse_timeout(const char *text) {
  char *end = NULL;
  errno = 0;
  double s = strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(s >= 0)) return -1;
  double ms = s * 1000.0;
  if (ms > INT_MAX) return INT_MAX;
  if (s > 0 && ms < 1) return 1;
  return (int)ms;
}

/* The bus folder: --dir, else $CTLBUS_DIR, else the fixed one. The client code reads it too. */
static std::string bus_dir = VELTO_CTLBUS_DIR;
extern "C" const char *ctlbus_cli_dir(void) { return bus_dir.c_str(); }

static std::string socket_of(const char *service) {
  return bus_dir + "/" + service + CBUS_SOCKET_SUFFIX;
}

/* What a connection to a socket shows without a request being sent. */
struct probe {
  int err = 0;          /* connect's errno; 0 connected (or the backlog is full) */
  pid_t pid = 0;        /* the process that listens, when connected */
  char state = 0;       /* its state in /proc/PID/stat: 'T' stopped, 't' traced */
  uint32_t refusal = 0; /* kind of a refusal frame the service sent at once; 0 none */
  std::string reason;   /* its text */
  bool stopped() const { return state == 'T' || state == 't'; }
};

static char process_state(pid_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char *close_paren = strrchr(buf, ')'); /* the name may hold anything but ends there */
  return close_paren && close_paren[1] == ' ' ? close_paren[2] : 0;
}

/* Connects to path and, unless the listener is stopped, waits up to wait_ms for a refusal: the
 * service refuses a peer at accept, before any request. A service that lets the peer in sees a
 * connection that sends nothing and closes it quietly. */
static probe probe_socket(const std::string &path, int wait_ms) {
  probe p;
  struct sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path.c_str(), &dirfd) != 0) {
    p.err = errno;
    return p;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    p.err = errno;
    cbus_sockaddr_done(dirfd);
    return p;
  }
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 && errno != EAGAIN) p.err = errno;
  cbus_sockaddr_done(dirfd);
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (p.err == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
    p.pid = cred.pid;
    p.state = process_state(cred.pid);
  }
  struct pollfd pfd = {fd, POLLIN, 0};
  if (p.err == 0 && !p.stopped() && wait_ms > 0 && poll(&pfd, 1, wait_ms) == 1) {
    char buf[sizeof(struct cbus_rsp_hdr) + CBUS_REFUSAL_MAX];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    struct cbus_rsp_hdr hdr;
    if (n >= (ssize_t)sizeof hdr) {
      memcpy(&hdr, buf, sizeof hdr);
      if (hdr.magic == CBUS_RSP_MAGIC && hdr.kind != CBUS_RSP_REPLY) {
        p.refusal = hdr.kind;
        size_t text = std::min<size_t>((size_t)n - sizeof hdr, (size_t)hdr.len);
        p.reason.assign(buf + sizeof hdr, text);
      }
    }
  }
  close(fd);
  return p;
}

/* The program that serves a service, for the hint of a service that does not answer. */
static std::string server_hint(const char *service) {
  static const struct {
    const char *service, *program;
  } kServers[] = {{"VeltoWmd", "velto_wmd"}};
  for (const auto &s : kServers)
    if (strcmp(s.service, service) == 0) return std::string("is ") + s.program + " running?";
  return "is the program that serves it running?";
}

static std::string access_hint(const char *service) {
  return std::string("root, the service's own user and the members of the group named in ") +
         VELTO_PATH("/etc/ctlbus/") + service + ".group may use it";
}

/* One line on standard error for a failed call or subscription, naming the socket, what the
 * system said and what to do. */
static void explain(const char *service, int status) {
  const std::string path = socket_of(service);
  if (status == CBUS_ERR_NO_SERVICE || status == CBUS_ERR_REFUSED || status == CBUS_ERR_TIMEOUT) {
    probe p = probe_socket(path, status == CBUS_ERR_REFUSED ? 1000 : 0);
    if (status == CBUS_ERR_TIMEOUT) {
      if (p.stopped())
        fprintf(stderr, "ctlbus: %s: timed out: the service's process %d is stopped (kill -CONT %d)\n",
                service, (int)p.pid, (int)p.pid);
      else
        fprintf(stderr, "ctlbus: %s: timed out\n", service);
      return;
    }
    if (p.err == EACCES || p.err == EPERM) {
      fprintf(stderr, "ctlbus: %s: cannot connect to %s: %s (%s)\n", service, path.c_str(),
              strerror(p.err), access_hint(service).c_str());
    } else if (p.err) {
      fprintf(stderr, "ctlbus: %s: cannot connect to %s: %s (%s)\n", service, path.c_str(),
              strerror(p.err), server_hint(service).c_str());
    } else if (status == CBUS_ERR_NO_SERVICE) {
      fprintf(stderr, "ctlbus: %s: the service at %s is shutting down\n", service, path.c_str());
    } else if (p.refusal == CBUS_RSP_BUSY) {
      fprintf(stderr, "ctlbus: %s: refused by the service: %s (try again later)\n", service, p.reason.c_str());
    } else {
      fprintf(stderr, "ctlbus: %s: refused by the service: this user may not use it (%s)\n", service,
              access_hint(service).c_str());
    }
    return;
  }
  fprintf(stderr, "ctlbus: %s: %s\n", service, cbus_strerror(status));
}

static int status_exit(int status) {
  switch (status) {
    case CBUS_OK: return kExitReply;
    case CBUS_ERR_NO_REPLY: return kExitNoReply;
    case CBUS_ERR_NO_SERVICE: return kExitNoService;
    case CBUS_ERR_TIMEOUT: return kExitTimeout;
    case CBUS_ERR_REFUSED: return kExitRefused;
    case CBUS_ERR_INVALID: return kExitUsage;
    default: return kExitOther;
  }
}

/* Standard input whole; false when it cannot be read. */
static bool read_stdin(std::string *out) {
  char buf[65536];
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return false;
    if (got > 0) out->append(buf, (size_t)got);
  }
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int write_text(const std::string &text) { return write_all(STDOUT_FILENO, text.data(), text.size()); }

static int call(const char *service, const char *command, const std::string *body, int timeout_ms) {
  if (!cbus_name_ok(service)) {
    fprintf(stderr, "ctlbus: %s: invalid service name\n", service);
    return kExitUsage;
  }
  if (body) {
    int bad = check_body(service, body->data(), body->size());
    if (bad) return bad;
  }
  char *reply = NULL;
  size_t reply_len = 0;
  int status = cbus_call(service, command, body ? body->data() : NULL, body ? body->size() : 0,
                         timeout_ms, &reply, &reply_len);
  if (status != CBUS_OK) {
    explain(service, status);
    return status_exit(status);
  }
  Json::Value value;
  bool is_json = (error_status || compact) && parse_json(reply, reply_len, &value, NULL);
  int failed = compact && is_json ? write_text(json_text(value, "") + "\n")
                                  : write_all(STDOUT_FILENO, reply, reply_len);
  free(reply);
  if (failed) {
    fprintf(stderr, "ctlbus: %s: cannot write the reply: %s\n", service, strerror(errno));
    return kExitOther;
  }
  return error_status && is_json && error_nonzero(value) ? kExitErrorMember : kExitReply;
}

/* {"method": "<command>"}, the command as a JSON string. */
static std::string help_body(const char *command) {
  return "{\"method\": " + json_text(Json::Value(command), "") + "}";
}

/* Milliseconds since the epoch as local time, for a person: "2027-01-03 08:53:28.123 +0000". */
static std::string readable_time(long long ms) {
  time_t secs = (time_t)(ms / 1000);
  struct tm tm;
  char day[64], zone[16];
  if (ms < 0 || !localtime_r(&secs, &tm)) return std::to_string(ms);
  strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z", &tm);
  char out[96];
  snprintf(out, sizeof out, "%s.%03d %s", day, (int)(ms % 1000), zone);
  return out;
}

/* One line per event: {"event": NAME, "data": DATA, "dropped": N}, "dropped" only when events
 * were lost before this one; {"dropped": N} when a frame only reports lost ones. DATA is the
 * event's JSON (compact unless indented), or a JSON string of data that is not. */
static int print_event(const cbus_event *ev, int one_line) {
  /* On a terminal: one member a line, indented, and the data's "time" (ms since the epoch, as the
   * daemon sends it) as local time. */
  const char *open = one_line ? "{" : "{\n  ", *sep = one_line ? "," : ",\n  ";
  const char *colon = one_line ? ":" : ": ", *close = one_line ? "}\n" : "\n}\n";
  if (ev->name[0] == '\0')
    return write_text(open + std::string("\"dropped\"") + colon + std::to_string(ev->dropped) + close);
  Json::Value data;
  if (ev->len == 0)
    data = Json::Value(Json::nullValue);
  else if (!parse_json(ev->data, ev->len, &data, NULL))
    data = Json::Value(std::string(ev->data, ev->len));
  else if (!one_line && data.isObject() && data["time"].isIntegral())
    data["time"] = readable_time(data["time"].asLargestInt());
  std::string text = json_text(data, one_line ? "" : "  ");
  if (!one_line)
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) text.replace(at, 1, "\n  ");
  std::string line = open + std::string("\"event\"") + colon + json_text(Json::Value(ev->name), "") + sep +
                     "\"data\"" + colon + text;
  if (ev->dropped) line += std::string(sep) + "\"dropped\"" + colon + std::to_string(ev->dropped);
  return write_text(line + close);
}

/* The events of the services this command knows: the bus cannot list what a service publishes,
 * so a name outside these gets a warning, not a refusal (a newer service may publish more). */
static const struct {
  const char *service;
  std::vector<std::string> events;
} kKnownEvents[] = {{"VeltoWmd", {"wan.state", "wan.link"}}};

static void check_event_name(const char *service, const char *event) {
  if (!*event) return;
  for (const auto &k : kKnownEvents) {
    if (strcmp(k.service, service) != 0) continue;
    if (std::find(k.events.begin(), k.events.end(), event) != k.events.end()) return;
    std::string known;
    for (const std::string &e : k.events) known += (known.empty() ? "" : ", ") + e;
    fprintf(stderr, "ctlbus: %s: warning: no event '%s' among those it publishes (%s); listening anyway\n",
            service, event, known.c_str());
  }
}

/* Waits up to ms for SIGINT or SIGTERM on sfd: true when one came. */
static bool signalled(int sfd, int ms) {
  struct pollfd p = {sfd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

/* Prints the events of sub until a signal (kExitReply) or the subscription ends: kExitNoService
 * the service stopped, kExitNoReply it closed the subscription, else a failure already told. */
static int pump_events(const char *service, cbus_sub *sub, int sfd, int one_line) {
  for (;;) {
    cbus_event ev;
    int status;
    while ((status = cbus_sub_next(sub, 0, &ev)) == CBUS_OK) {
      if (print_event(&ev, one_line) != 0) {
        fprintf(stderr, "ctlbus: %s: cannot write an event: %s\n", service, strerror(errno));
        return kExitOther;
      }
    }
    if (status == CBUS_ERR_NO_SERVICE) return kExitNoService;
    if (status == CBUS_ERR_NO_REPLY) return kExitNoReply;
    if (status != CBUS_ERR_TIMEOUT) {
      fprintf(stderr, "ctlbus: %s: %s\n", service, cbus_strerror(status));
      return status_exit(status);
    }
    struct pollfd p[2] = {{cbus_sub_fd(sub), POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      fprintf(stderr, "ctlbus: %s: poll: %s\n", service, strerror(errno));
      return kExitOther;
    }
    if (p[1].revents) return kExitReply;
  }
}

/* Prints the service's events until SIGINT or SIGTERM (status 0) or the subscription ends. With
 * reconnect, a service that is not there or goes away is waited for and subscribed to again. */
static int listen_events(const char *service, const char *event, int timeout_ms, int reconnect) {
  if (!cbus_name_ok(service)) {
    fprintf(stderr, "ctlbus: %s: invalid service name\n", service);
    return kExitUsage;
  }
  if (strlen(event) > CBUS_COMMAND_MAX) return usage_error("event name over 255 bytes");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, NULL);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) {
    fprintf(stderr, "ctlbus: %s: signalfd: %s\n", service, strerror(errno));
    return kExitOther;
  }
  check_event_name(service, event);
  const int one_line = compact || !isatty(STDOUT_FILENO);
  enum { kRetryMs = 250 };
  int result;
  bool waiting = false, subscribed_before = false;
  for (;;) {
    cbus_sub *sub;
    int status = cbus_subscribe(service, event, timeout_ms, &sub);
    if (status == CBUS_ERR_NO_SERVICE && reconnect) {
      if (!waiting) {
        fprintf(stderr, "ctlbus: %s: waiting for the service at %s\n", service, socket_of(service).c_str());
        waiting = true;
      }
      if (signalled(sfd, kRetryMs)) {
        result = kExitReply;
        break;
      }
      continue;
    }
    if (status != CBUS_OK) {
      explain(service, status);
      result = status_exit(status);
      break;
    }
    if (subscribed_before) fprintf(stderr, "ctlbus: %s: subscribed again\n", service);
    subscribed_before = true;
    waiting = false;
    result = pump_events(service, sub, sfd, one_line);
    cbus_sub_close(sub);
    if (result == kExitNoService || result == kExitNoReply) {
      const char *what = result == kExitNoService ? "the service stopped" : "the service closed the subscription";
      if (!reconnect) {
        fprintf(stderr, "ctlbus: %s: %s\n", service, what);
        break;
      }
      fprintf(stderr, "ctlbus: %s: %s; subscribing again (events until then are lost)\n", service, what);
      if (result == kExitNoReply && signalled(sfd, kRetryMs)) {  /* cut: give it a moment */
        result = kExitReply;
        break;
      }
      continue;
    }
    break;
  }
  close(sfd);
  return result;
}

/* Every service with a socket in the folder that takes a connection, sorted; a socket nobody
 * listens on (a service killed without clean-up) is left out. A service that keeps this user out
 * is marked "(refused)", one whose process is stopped "(stopped)": either would not answer. */
static int list(void) {
  DIR *dir = opendir(bus_dir.c_str());
  if (!dir) return kExitReply; /* no folder: no service */
  std::vector<std::string> lines;
  struct dirent *e;
  const size_t suffix = strlen(CBUS_SOCKET_SUFFIX);
  const uid_t me = geteuid();
  while ((e = readdir(dir)) != NULL) {
    size_t n = strlen(e->d_name);
    if (n <= suffix || strcmp(e->d_name + n - suffix, CBUS_SOCKET_SUFFIX) != 0) continue;
    std::string name(e->d_name, n - suffix);
    if (!cbus_name_ok(name.c_str())) continue;
    const std::string path = socket_of(name.c_str());
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    /* Root and the service's own user are never refused: no need to wait for a refusal. */
    probe p = probe_socket(path, me == 0 || me == st.st_uid ? 0 : 300);
    if (p.err == EACCES || p.err == EPERM || p.refusal == CBUS_RSP_PEER)
      lines.push_back(name + " (refused)");
    else if (p.err)
      continue;
    else if (p.stopped())
      lines.push_back(name + " (stopped)");
    else
      lines.push_back(name);
  }
  closedir(dir);
  std::sort(lines.begin(), lines.end());
  int result = kExitReply;
  for (const std::string &line : lines)
    if (printf("%s\n", line.c_str()) < 0) result = kExitOther;
  if (fflush(stdout) != 0) result = kExitOther;
  return result;
}

int main(int argc, char **argv) {
  enum { kOptCompact = 256, kOptRaw, kOptDir, kOptReconnect };
  static const struct option kOptions[] = {{"timeout", required_argument, NULL, 't'},
                                          {"error-status", no_argument, NULL, 'e'},
                                          {"compact", no_argument, NULL, kOptCompact},
                                          {"raw", no_argument, NULL, kOptRaw},
                                          {"dir", required_argument, NULL, kOptDir},
                                          {"reconnect", no_argument, NULL, kOptReconnect},
                                          {"help", no_argument, NULL, 'h'},
                                          {"version", no_argument, NULL, 'V'},
                                          {NULL, 0, NULL, 0}};
  int timeout_ms = 30000, reconnect = 0;
  const char *env_dir = getenv("CTLBUS_DIR");
  if (env_dir && *env_dir) bus_dir = env_dir;
  opterr = 0;
  int opt;
  /* Options may stand anywhere before "--" (GNU getopt permutes them to the front); a body or
   * command that starts with '-' goes after "--". */
  while ((opt = getopt_long(argc, argv, "t:eh", kOptions, NULL)) != -1) {
    switch (opt) {
      case 't':
        timeout_ms = parse_timeout(optarg);
        if (timeout_ms < 0) return usage_error("--timeout takes a number of seconds");
        break;
      case 'e': error_status = 1; break;
      case kOptCompact: compact = 1; break;
      case kOptRaw: raw = 1; break;
      case kOptReconnect: reconnect = 1; break;
      case kOptDir:
        if (!*optarg) return usage_error("--dir takes a folder");
        bus_dir = optarg;
        break;
      case 'h': fputs(kUsageText, stdout); return fflush(stdout) == 0 ? kExitReply : kExitOther;
      case 'V': printf("ctlbus %s\n", CTLBUS_VERSION); return fflush(stdout) == 0 ? kExitReply : kExitOther;
      case ':': return usage_error_at("missing value of option", argv[optind - 1]);
      default:
        if (optopt == 't') return usage_error("--timeout takes a number of seconds");
        if (optopt == kOptDir) return usage_error("--dir takes a folder");
        if (strncmp(argv[optind - 1], "--", 2) == 0)  /* a known one here was given a value */
          return usage_error_at(optopt ? "option takes no value" : "unknown option", argv[optind - 1]);
        char shown[3] = {'-', (char)optopt, '\0'};
        return usage_error_at("unknown option", shown);
    }
  }
  int n = argc - optind;
  char **arg = argv + optind;
  if (n < 1) return usage_error("no command given");
  if (strcmp(arg[0], "call") == 0) {
    if (n != 3 && n != 4) return usage_error("call takes SERVICE COMMAND [BODY]");
    if (n == 3) return call(arg[1], arg[2], NULL, timeout_ms);
    std::string body;
    if (strcmp(arg[3], "-") != 0) {
      body = arg[3];
    } else if (!read_stdin(&body)) {
      fprintf(stderr, "ctlbus: %s: cannot read the body from standard input\n", arg[1]);
      return kExitOther;
    }
    return call(arg[1], arg[2], &body, timeout_ms);
  }
  if (strcmp(arg[0], "help") == 0) {
    if (n != 2 && n != 3) return usage_error("help takes SERVICE [COMMAND]");
    if (n == 2) return call(arg[1], "help", NULL, timeout_ms);
    std::string body = help_body(arg[2]);
    raw = 1; /* ours: no check */
    return call(arg[1], "help", &body, timeout_ms);
  }
  if (strcmp(arg[0], "listen") == 0) {
    if (n != 2 && n != 3) return usage_error("listen takes SERVICE [EVENT]");
    return listen_events(arg[1], n == 3 ? arg[2] : "", timeout_ms, reconnect);
  }
  if (strcmp(arg[0], "list") == 0) {
    if (n != 1) return usage_error("list takes no argument");
    return list();
  }
  return usage_error_at("unknown command", arg[0]);
}
