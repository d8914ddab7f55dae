/* ctlbus: command-line client of the bus. Plain C on the client code alone, so that one call
 * costs little more than the request itself. */
#define _GNU_SOURCE
#include "frame.h"

#include <ctlbus.h>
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
#include <sys/un.h>
#include <unistd.h>

#ifndef CTLBUS_VERSION
#define CTLBUS_VERSION "0"
#endif

/* These numbers are the process's exit statuses and kUsageText prints the same ones, so a change
   here needs the same change there. status_exit turns bus results into them; kExitErrorMember
   comes from call alone, after a reply has arrived. */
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

/* The folder is joined into the text by literal concatenation, so VELTO_CTLBUS_DIR has to be a
   string literal in this file; an expression such as a function call would not compile here. */
static const char kUsageText[] =
    "Usage: ctlbus [OPTIONS] call SERVICE COMMAND [BODY]\n"
    "       ctlbus [OPTIONS] help SERVICE [COMMAND]\n"
    "       ctlbus [OPTIONS] listen SERVICE [EVENT]\n"
    "       ctlbus list\n"
    "\n"
    "  call   send COMMAND to SERVICE with BODY ('-' reads standard input; none sends no body)\n"
    "         and write the reply to standard output as it came\n"
    "  help   ask SERVICE for its help text, or for that of COMMAND\n"
    "  listen print SERVICE's events (only those named EVENT when given), one JSON line each,\n"
    "         until interrupted\n"
    "  list   the services that answer in " VELTO_CTLBUS_DIR "\n"
    "\n"
    "Options may stand anywhere before \"--\"; a BODY or COMMAND that starts with '-' goes after it.\n"
    "\n"
    "  -t, --timeout SECONDS  wait at most this long (default 30, 0 waits forever)\n"
    "  -e, --error-status     exit 7 when the reply is a JSON object whose numeric \"error\" is not 0\n"
    "      --compact          print a JSON reply on one line (other replies as they came)\n"
    "  -h, --help             this text\n"
    "      --version          the version\n"
    "\n"
    "Exit status: 0 a reply came, 1 other failure (malformed reply, request too large, output\n"
    "error), 2 usage error, 3 no reply, 4 no such service or cannot connect, 5 timeout, 6 refused,\n"
    "7 with -e the reply's \"error\" is not 0. listen: 0 on SIGINT or SIGTERM, 4 the service\n"
    "stopped, 3 the service closed the subscription.\n";

/* Returns the exit status as well as printing, so that a caller can report and leave in one return
   statement. */
static int usage_error(const char *what) {
  fprintf(stderr, "ctlbus: %s (see ctlbus --help)\n", what);
  return kExitUsage;
}

static int usage_error_at(const char *what, const char *word) {
  fprintf(stderr, "ctlbus: %s '%s' (see ctlbus --help)\n", what, word);
  return kExitUsage;
}

/* How a reply is printed and judged. */
static int error_status, compact;

/* A JSON reader just deep enough for -e and --compact: it checks that text is one JSON value and
 * notes whether the top object has a numeric "error" member that is not 0 (the last one counts). */
struct json {
  /* p is the next unread byte and end is one past the last. Each reader checks p against end
     before it looks at a byte, so the text needs no NUL at its end and may hold NUL bytes. */
  const char *p, *end;
  /* Counts the objects and arrays open at p: 1 directly inside the top one. json_member relies on
     this to tell the top object's "error" from a nested one. */
  int depth;
  int error_nonzero;
};

/* kJsonDepth bounds the recursion of json_value, so deeply nested input fails instead of using up
   the stack. kKeyMax need only hold the one key that is looked for, "error"; a longer key is still
   checked, but its text is not kept. */
enum { kJsonDepth = 512, kKeyMax = 16 };

static void json_space(struct json *j) {
  while (j->p < j->end && (*j->p == ' ' || *j->p == '\t' || *j->p == '\n' || *j->p == '\r')) j->p++;
}

/* The value of four hex digits, or -1 when one of them is no hex digit. The caller makes sure that
   four bytes are there. "0041" gives 0x41, the letter A. */
static int json_hex4(const char *p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

/* A string; its text, as far as it is plain ASCII and fits, goes to key (NUL-terminated). */
static int json_string(struct json *j, char *key) {
  /* n counts the bytes stored in key. Once fits drops to 0 it stays 0 and key ends up empty, so
     that a cut-off key can never be taken for a shorter one. */
  size_t n = 0;
  int fits = 1;
  if (j->p >= j->end || *j->p != '"') return -1;
  j->p++;
  while (j->p < j->end && *j->p != '"') {
    unsigned char c = (unsigned char)*j->p++;
    /* JSON allows control characters in a string only as escapes, so a raw line feed or tab makes
       the whole text no JSON. */
    if (c < 0x20) return -1;
    if (c == '\\') {
      if (j->p >= j->end) return -1;
      char e = *j->p++;
      switch (e) {
        case '"': case '\\': case '/': c = (unsigned char)e; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          /* The length is checked first because json_hex4 reads four bytes without looking at the
             end of the text. */
          int v = j->end - j->p >= 4 ? json_hex4(j->p) : -1;
          if (v < 0) return -1;
          j->p += 4;
          /* A code of 0x80 and above is not ASCII and would not fit the one byte kept for it, so
             the key is given up while the string itself stays valid. */
          if (v >= 0x80) fits = 0;
          c = (unsigned char)v;
          break;
        }
        default: return -1;
      }
    } else if (c >= 0x80) {
      fits = 0;
    }
    if (key && fits && n < kKeyMax) key[n++] = (char)c;
    else fits = 0;
  }
  /* The loop also stops at the end of the text; without the closing quote the string is
     unfinished. */
  if (j->p >= j->end) return -1;
  j->p++;
  if (key) key[fits ? n : 0] = '\0';
  return 0;
}

/* A number; *nonzero tells whether any digit of its mantissa is not 0. */
static int json_number(struct json *j, int *nonzero) {
  /* Works on a copy of the position and stores it back only when the number is complete. Digits
     are never turned into a value, so there is no overflow: "-0.00" counts as zero, "0.05" as not
     zero, and an exponent changes nothing, as in "0e5", which is zero. */
  const char *p = j->p;
  *nonzero = 0;
  if (p < j->end && *p == '-') p++;
  if (p >= j->end || *p < '0' || *p > '9') return -1;
  /* A leading 0 stands alone. In "012" the number ends after the 0, and the caller then finds a 1
     where a comma, a closing bracket or the end has to be. */
  if (*p == '0') p++;
  else
    while (p < j->end && *p >= '0' && *p <= '9') *nonzero |= *p++ != '0';
  if (p < j->end && *p == '.') {
    if (++p >= j->end || *p < '0' || *p > '9') return -1;
    while (p < j->end && *p >= '0' && *p <= '9') *nonzero |= *p++ != '0';
  }
  if (p < j->end && (*p == 'e' || *p == 'E')) {
    if (++p < j->end && (*p == '+' || *p == '-')) p++;
    if (p >= j->end || *p < '0' || *p > '9') return -1;
    while (p < j->end && *p >= '0' && *p <= '9') p++;
  }
  j->p = p;
  return 0;
}

static int json_word(struct json *j, const char *w) {
  size_t n = strlen(w);
  /* The remaining length is compared first, so memcmp never reads past the end. What follows the
     word is left to the caller: in "truex" the x makes the surrounding check fail. */
  if ((size_t)(j->end - j->p) < n || memcmp(j->p, w, n) != 0) return -1;
  j->p += n;
  return 0;
}

/* Declared ahead because values and members call each other: json_value reads an object through
   json_items and json_member, which comes back here for the member's value. */
static int json_value(struct json *j);

/* One member of an object: the key, the colon and the value. */
static int json_member(struct json *j) {
  char key[kKeyMax + 1];
  if (json_string(j, key) != 0) return -1;
  json_space(j);
  if (j->p >= j->end || *j->p++ != ':') return -1;
  json_space(j);
  /* At depth 1 a member can only belong to the top object, since an array's elements do not come
     through here. In [{"error": 5}] the member is at depth 2 and is not counted. */
  if (j->depth == 1 && strcmp(key, "error") == 0) {
    int nonzero = 0;
    /* Only a number can set the flag. Any other value clears it, so {"error": 1, "error": "x"}
       ends with 0 because the later member replaces the earlier one. */
    if (j->p < j->end && (*j->p == '-' || (*j->p >= '0' && *j->p <= '9'))) {
      if (json_number(j, &nonzero) != 0) return -1;
      j->error_nonzero = nonzero;
    } else {
      if (json_value(j) != 0) return -1;
      j->error_nonzero = 0;
    }
    return 0;
  }
  return json_value(j);
}

/* An object's members or an array's elements, from the opening character on: each read by item,
   separated by commas, up to close. */
static int json_items(struct json *j, char close, int (*item)(struct json *)) {
  j->p++;
  json_space(j);
  /* The empty object or array is handled apart, because in the loop below an item must follow each
     comma. That is how "[1,]" is refused: item is called on the closing bracket and fails. */
  if (j->p < j->end && *j->p == close) return j->p++, 0;
  for (;;) {
    json_space(j);
    if (item(j) != 0) return -1;
    json_space(j);
    if (j->p >= j->end) return -1;
    char c = *j->p++;
    if (c == close) return 0;
    if (c != ',') return -1;
  }
}

/* Picks the reader by the first character and leaves p just behind the value. White space before
   the value has to be skipped already. Any character that starts no other kind goes to
   json_number, which refuses it unless it is a digit or a minus sign. */
static int json_value(struct json *j) {
  if (j->p >= j->end) return -1;
  int nonzero, r;
  switch (*j->p) {
    case '{':
    case '[':
      /* The 512th level is still read and the 513th fails. The depth is not lowered on this
         failure, which does no harm because the failure ends the whole check. */
      if (++j->depth > kJsonDepth) return -1;
      r = *j->p == '{' ? json_items(j, '}', json_member) : json_items(j, ']', json_value);
      j->depth--;
      return r;
    case '"': return json_string(j, NULL);
    case 't': return json_word(j, "true");
    case 'f': return json_word(j, "false");
    case 'n': return json_word(j, "null");
    default: return json_number(j, &nonzero);
  }
}

/* 1 when text is one JSON value, nothing but white space around it; *error_nonzero as above. */
static int json_check(const char *text, size_t len, int *error_nonzero) {
  /* Runs on the text as it is and changes nothing. *error_nonzero is set even when the result is
     0, as for {"error": 1} x, so callers use it only after a result of 1. */
  struct json j = {text, text + len, 0, 0};
  json_space(&j);
  int ok = json_value(&j) == 0;
  json_space(&j);
  *error_nonzero = j.error_nonzero;
  return ok && j.p == j.end;
}

/* Drops the white space outside strings, in place; returns the new length. */
static size_t json_compact(char *text, size_t len) {
  /* out never runs ahead of i, so writing into the same buffer cannot overwrite a byte still to be
     read. The text must have passed json_check: in other text a stray quote would turn the notion
     of inside and outside around. {"a b": 1} shrinks from 10 bytes to 9, keeping the space in the
     key. */
  size_t out = 0;
  int in_string = 0, escaped = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (in_string) {
      /* The character after a backslash is copied without being looked at, so an escaped quote
         does not end the string and an escaped backslash does not escape the quote after it. */
      if (escaped) escaped = 0;
      else if (c == '\\') escaped = 1;
      else if (c == '"') in_string = 0;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = 1;
    }
    text[out++] = c;
  }
  return out;
}

/* SECONDS as a decimal number, fractions allowed; -1 when it is not one. */
static int parse_timeout(const char *text) {
  char *end = NULL;
  errno = 0;
  double s = strtod(text, &end);
  /* Refuses empty text, trailing characters ("5s") and values strtod reports as out of range. The
     test is written as !(s >= 0) because a NaN compares false with everything and so is refused
     together with the negatives. */
  if (end == text || *end != '\0' || errno != 0 || !(s >= 0)) return -1;
  double ms = s * 1000.0;
  /* Both ends are clamped. Too long a time becomes INT_MAX, as the conversion to int would be
     undefined; a tiny one such as 0.0004 becomes 1 ms, because 0 would mean waiting forever. 1.5
     gives 1500. */
  if (ms > INT_MAX) return INT_MAX;
  if (s > 0 && ms < 1) return 1;
  return (int)ms;
}

/* CBUS_ERR_INVALID counts as a usage error, since the arguments came from the command line. Any
   status not named here ends as kExitOther. */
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

/* Reads to the end of input into a buffer the caller frees. Empty input gives a buffer with *len
   0, not NULL, which is kept for a read error or lack of memory; *len is not set then. */
static char *read_stdin(size_t *len) {
  size_t cap = 4096, n = 0;
  char *buf = malloc(cap);
  while (buf) {
    /* The buffer has to grow before the next read when it is full: a read of 0 bytes returns 0 and
       would look like the end of input. */
    if (n == cap) {
      char *bigger = realloc(buf, cap * 2);
      /* After a failed realloc the old block is still owned here, and the break leads to the free
         below. */
      if (!bigger) break;
      buf = bigger;
      cap *= 2;
    }
    ssize_t got = read(STDIN_FILENO, buf + n, cap - n);
    if (got == 0) {
      *len = n;
      return buf;
    }
    if (got < 0 && errno != EINTR) break;
    if (got > 0) n += (size_t)got;
  }
  free(buf);
  return NULL;
}

/* write may take only part of the bytes, to a pipe for instance, so the rest is offered again
   until nothing is left. Returns -1 on failure, by when some bytes may already be out. */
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

/* Sends one request and writes its reply; main's call and help both end here. The caller keeps
   ownership of body, while the reply is freed here. A reply is parsed only when -e or --compact
   asks for it, and one that is not JSON is written unchanged. */
static int call(const char *service, const char *command, const char *body, size_t body_len,
                int timeout_ms) {
  if (!cbus_name_ok(service)) {
    fprintf(stderr, "ctlbus: %s: invalid service name\n", service);
    return kExitUsage;
  }
  char *reply = NULL;
  size_t reply_len = 0;
  int status = cbus_call(service, command, body, body_len, timeout_ms, &reply, &reply_len);
  if (status != CBUS_OK) {
    fprintf(stderr, "ctlbus: %s: %s\n", service, cbus_strerror(status));
    return status_exit(status);
  }
  int error_nonzero = 0;
  int is_json = (error_status || compact) && json_check(reply, reply_len, &error_nonzero);
  int failed;
  if (compact && is_json) {
    reply_len = json_compact(reply, reply_len);
    /* The NUL is overwritten, so from here on the reply is no C string and reply_len alone tells
       where it ends. */
    reply[reply_len++] = '\n';  /* room: cbus_call puts a NUL after the reply */
  }
  failed = write_all(STDOUT_FILENO, reply, reply_len);
  free(reply);
  if (failed) {
    fprintf(stderr, "ctlbus: %s: cannot write the reply: %s\n", service, strerror(errno));
    return kExitOther;
  }
  /* A reply that is not JSON, or has no numeric "error", gives 0 even with -e. */
  return error_status && is_json && error_nonzero ? kExitErrorMember : kExitReply;
}

/* text as a JSON string, quotes included, at p (room: 6 bytes per byte and 2); returns its end. */
static char *json_escape(char *p, const char *text, size_t len) {
  *p++ = '"';
  for (const unsigned char *c = (const unsigned char *)text, *end = c + len; c < end; ++c) {
    switch (*c) {
      case '"': p += sprintf(p, "\\\""); break;
      case '\\': p += sprintf(p, "\\\\"); break;
      case '\b': p += sprintf(p, "\\b"); break;
      case '\f': p += sprintf(p, "\\f"); break;
      case '\n': p += sprintf(p, "\\n"); break;
      case '\r': p += sprintf(p, "\\r"); break;
      case '\t': p += sprintf(p, "\\t"); break;
      default:
        if (*c < 0x20)
          p += sprintf(p, "\\u%04x", *c);
        else
          *p++ = (char)*c;
    }
  }
  *p++ = '"';
  return p;
}

/* {"method": "<command>"}, the command escaped as a JSON string. */
static char *help_body(const char *command, size_t *len) {
  static const char kHead[] = "{\"method\": ", kTail[] = "}";
  size_t n = strlen(command);
  char *out = malloc(sizeof kHead + n * 6 + 2 + sizeof kTail);
  if (!out) return NULL;
  char *p = out + sprintf(out, "%s", kHead);
  p = json_escape(p, command, n);
  p += sprintf(p, "%s", kTail);
  *len = (size_t)(p - out);
  return out;
}

/* One line per event: {"event": NAME, "data": DATA, "dropped": N}, "dropped" only when events
 * were lost before this one; {"dropped": N} when a frame only reports lost ones. DATA is the
 * event's JSON (on one line unless printed as it came), or a JSON string of data that is not. */
static int print_event(const cbus_event *ev, int one_line) {
  int error_nonzero;
  size_t len = ev->len;
  int is_json = len > 0 && json_check(ev->data, len, &error_nonzero);
  /* The 96 bytes cover the fixed text, the quotes around name and data, a "dropped" count of up to
     20 digits and the final NUL. */
  char *out = malloc(strlen(ev->name) * 6 + len * 6 + 96);
  if (!out) return -1;
  char *p = out;
  /* An empty name marks the frame that only reports lost events, so its data is not printed. */
  if (ev->name[0] == '\0') {
    p += sprintf(p, "{\"dropped\": %llu}\n", (unsigned long long)ev->dropped);
  } else {
    p += sprintf(p, "{\"event\": ");
    p = json_escape(p, ev->name, strlen(ev->name));
    p += sprintf(p, ", \"data\": ");
    if (is_json) {
      memcpy(p, ev->data, len);
      p += one_line ? json_compact(p, len) : len;
    } else if (len == 0) {
      p += sprintf(p, "null");
    } else {
      p = json_escape(p, ev->data, len);
    }
    if (ev->dropped) p += sprintf(p, ", \"dropped\": %llu", (unsigned long long)ev->dropped);
    p += sprintf(p, "}\n");
  }
  size_t n = (size_t)(p - out);
  /* The whole line is compacted once more to drop the spaces of the fixed text, as in
     {"event":"wan.link","data":1}. That pass drops line feeds outside strings too, so the final
     one is put back afterwards. */
  if (one_line) n = json_compact(out, n - 1), out[n++] = '\n';
  int failed = write_all(STDOUT_FILENO, out, n);
  free(out);
  return failed;
}

/* Prints the service's events until SIGINT or SIGTERM (status 0) or the subscription ends. */
static int listen_events(const char *service, const char *event, int timeout_ms) {
  if (!cbus_name_ok(service)) {
    fprintf(stderr, "ctlbus: %s: invalid service name\n", service);
    return kExitUsage;
  }
  if (strlen(event) > CBUS_COMMAND_MAX) return usage_error("event name over 255 bytes");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  /* Blocked before subscribing, so that from here on a signal stays pending and makes sfd readable
     instead of ending the process at once. */
  sigprocmask(SIG_BLOCK, &stop, NULL);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) {
    fprintf(stderr, "ctlbus: %s: signalfd: %s\n", service, strerror(errno));
    return kExitOther;
  }
  cbus_sub *sub;
  /* timeout_ms is passed to the subscription alone; once it stands, the wait for events has no
     limit. */
  int status = cbus_subscribe(service, event, timeout_ms, &sub);
  if (status != CBUS_OK) {
    fprintf(stderr, "ctlbus: %s: %s\n", service, cbus_strerror(status));
    return status_exit(status);
  }
  /* Output to a file or pipe gets one event per line, which a reader can split at line feeds. On a
     terminal the JSON keeps its own layout unless --compact is given. */
  int one_line = compact || !isatty(STDOUT_FILENO);
  /* -1 means keep going; each way out sets an exit status, and none of those is negative. */
  int result = -1;
  while (result < 0) {
    cbus_event ev;
    /* Takes events without waiting until something other than CBUS_OK comes back. CBUS_ERR_TIMEOUT
       then means that nothing is ready and leads to the poll below; other statuses end the loop. */
    while ((status = cbus_sub_next(sub, 0, &ev)) == CBUS_OK) {
      if (print_event(&ev, one_line) != 0) {
        fprintf(stderr, "ctlbus: %s: cannot write an event: %s\n", service, strerror(errno));
        result = kExitOther;
        break;
      }
    }
    if (result >= 0) break;
    if (status == CBUS_ERR_NO_SERVICE) {
      fprintf(stderr, "ctlbus: %s: the service stopped\n", service);
      result = kExitNoService;
    } else if (status == CBUS_ERR_NO_REPLY) {
      fprintf(stderr, "ctlbus: %s: the service closed the subscription\n", service);
      result = kExitNoReply;
    } else if (status != CBUS_ERR_TIMEOUT) {
      fprintf(stderr, "ctlbus: %s: %s\n", service, cbus_strerror(status));
      result = status_exit(status);
    } else {
      struct pollfd p[2] = {{cbus_sub_fd(sub), POLLIN, 0}, {sfd, POLLIN, 0}};
      /* Waits for an event or a signal. When poll is interrupted, revents keep their initial 0 and
         the loop simply starts again. */
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        fprintf(stderr, "ctlbus: %s: poll: %s\n", service, strerror(errno));
        result = kExitOther;
      } else if (p[1].revents) {
        result = kExitReply;
      }
    }
  }
  cbus_sub_close(sub);
  close(sfd);
  return result;
}

static int by_name(const void *a, const void *b) {
  /* qsort hands over pointers to the array's elements, which are themselves pointers, hence the
     extra dereference. The order is by byte, so capitals come before small letters. */
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* A socket answers when a connection is taken (or the backlog is full); the service sees a
 * connection that sends nothing and closes it. */
static int answers(const char *path) {
  struct sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path, &dirfd) != 0) return 0;
  /* Non-blocking, so that a service with a full backlog gives EAGAIN at once instead of holding up
     the list. A socket file left behind with no listener refuses the connection and does not
     count. */
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int ok = fd >= 0 && (connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0 || errno == EAGAIN);
  if (fd >= 0) close(fd);
  /* Done after the connect and on both outcomes, so what cbus_sockaddr set up for the address is
     still there while it is used. */
  cbus_sockaddr_done(dirfd);
  return ok;
}

static int list(void) {
  DIR *dir = opendir(VELTO_CTLBUS_DIR);
  if (!dir) return kExitReply; /* no directory: no service */
  char **names = NULL;
  size_t count = 0, cap = 0;
  struct dirent *e;
  const size_t suffix = strlen(CBUS_SOCKET_SUFFIX);
  while ((e = readdir(dir)) != NULL) {
    size_t n = strlen(e->d_name);
    /* A file named just like the suffix would give an empty service name, so it is skipped along
       with those that do not end in it. */
    if (n <= suffix || strcmp(e->d_name + n - suffix, CBUS_SOCKET_SUFFIX) != 0) continue;
    char name[CBUS_NAME_MAX + 1];
    /* Must come before the copy: it keeps the name and its NUL within the buffer. */
    if (n - suffix > CBUS_NAME_MAX) continue;
    memcpy(name, e->d_name, n - suffix);
    name[n - suffix] = '\0';
    char path[CBUS_PATH_MAX];
    /* The order matters: the path is built only from a valid name, and answers reads it only once
       it has been filled in. */
    if (!cbus_name_ok(name) || cbus_socket_path(path, sizeof path, VELTO_CTLBUS_DIR, name) != 0 ||
        !answers(path))
      continue;
    if (count == cap) {
      size_t next = cap ? cap * 2 : 16;
      char **bigger = realloc(names, next * sizeof *names);
      if (!bigger) break;
      names = bigger;
      cap = next;
    }
    names[count] = strdup(name);
    if (names[count]) count++;
  }
  closedir(dir);
  qsort(names, count, sizeof *names, by_name);
  int result = kExitReply;
  for (size_t i = 0; i < count; ++i) {
    /* After a failed write the loop goes on without printing, so that the remaining names are
       still freed. */
    if (result == kExitReply && printf("%s\n", names[i]) < 0) result = kExitOther;
    free(names[i]);
  }
  free(names);
  /* printf only fills a buffer, so an error such as a full disk may show up here first. */
  if (fflush(stdout) != 0) result = kExitOther;
  return result;
}

int main(int argc, char **argv) {
  /* Above the range of a character, so the long option without a short form cannot clash with a
     letter. */
  enum { kOptCompact = 256 };
  static const struct option kOptions[] = {{"timeout", required_argument, NULL, 't'},
                                          {"error-status", no_argument, NULL, 'e'},
                                          {"compact", no_argument, NULL, kOptCompact},
                                          {"help", no_argument, NULL, 'h'},
                                          {"version", no_argument, NULL, 'V'},
                                          {NULL, 0, NULL, 0}};
  int timeout_ms = 30000;
  /* Keeps getopt from printing its own messages; the cases below word them in the command's style. */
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
      case 'h': fputs(kUsageText, stdout); return fflush(stdout) == 0 ? kExitReply : kExitOther;
      case 'V': printf("ctlbus %s\n", CTLBUS_VERSION); return fflush(stdout) == 0 ? kExitReply : kExitOther;
      case ':': return usage_error_at("missing value of option", argv[optind - 1]);
      default:
        /* optopt holds the option at fault. For t it means that the value is missing, in the short
           and the long form alike. */
        if (optopt == 't') return usage_error("--timeout takes a number of seconds");
        if (strncmp(argv[optind - 1], "--", 2) == 0)  /* a known one here was given a value */
          return usage_error_at(optopt ? "option takes no value" : "unknown option", argv[optind - 1]);
        /* Built from optopt because short options can be grouped: for -ex only the x is unknown,
           and the message names -x. */
        char shown[3] = {'-', (char)optopt, '\0'};
        return usage_error_at("unknown option", shown);
    }
  }
  int n = argc - optind;
  char **arg = argv + optind;
  if (n < 1) return usage_error("no command given");
  if (strcmp(arg[0], "call") == 0) {
    if (n != 3 && n != 4) return usage_error("call takes SERVICE COMMAND [BODY]");
    if (n == 3) return call(arg[1], arg[2], NULL, 0, timeout_ms);
    /* A lone "-" is no option to getopt, so it arrives here as an argument without a "--" before
       it. A body that is itself a single "-" has to come through standard input. */
    if (strcmp(arg[3], "-") != 0) return call(arg[1], arg[2], arg[3], strlen(arg[3]), timeout_ms);
    size_t len = 0;
    char *body = read_stdin(&len);
    if (!body) {
      fprintf(stderr, "ctlbus: %s: cannot read the body from standard input\n", arg[1]);
      return kExitOther;
    }
    int result = call(arg[1], arg[2], body, len, timeout_ms);
    free(body);
    return result;
  }
  if (strcmp(arg[0], "help") == 0) {
    if (n != 2 && n != 3) return usage_error("help takes SERVICE [COMMAND]");
    /* Help is an ordinary request with the command name "help", so the timeout, -e and --compact
       act on it as on any call. */
    if (n == 2) return call(arg[1], "help", NULL, 0, timeout_ms);
    size_t len = 0;
    char *body = help_body(arg[2], &len);
    if (!body) {
      fprintf(stderr, "ctlbus: %s: out of memory\n", arg[1]);
      return kExitOther;
    }
    int result = call(arg[1], "help", body, len, timeout_ms);
    free(body);
    return result;
  }
  if (strcmp(arg[0], "listen") == 0) {
    if (n != 2 && n != 3) return usage_error("listen takes SERVICE [EVENT]");
    /* The empty string stands for no filter, so all of the service's events are printed. */
    return listen_events(arg[1], n == 3 ? arg[2] : "", timeout_ms);
  }
  if (strcmp(arg[0], "list") == 0) {
    if (n != 1) return usage_error("list takes no argument");
    return list();
  }
  return usage_error_at("unknown command", arg[0]);
}
