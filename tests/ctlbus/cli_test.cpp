// The ctlbus command against services of this process: output, error lines and exit statuses.
#include "bus_testkit.h"

#include <velto/paths.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Runs the ctlbus command as a child process and compares what it prints and how it exits with
// expected text and numbers. The fixture serves a uniquely named bus service from this process;
// its handler answers by command name, so a test picks the service's behaviour by the command it
// sends. run_cli forks and executes the command, feeds its standard input, collects both output
// streams and returns them with the exit status. The table tests loop over cases through that one
// function. A handler must be in place before a service starts, and the gate must open before the
// service is taken down.
struct run_result {
  // -1 when the command did not exit by itself, as when a signal killed it, or when the pipes
  // could not be made.
  int exit;
  std::string out, err;
};

// Runs the command with input on standard input, as who when given.
run_result run_cli(const std::vector<std::string> &args, const std::string &input = "",
                   const identity *who = nullptr, const char *bus_dir_env = nullptr) {
  // These pointers lead into the strings of args, which the caller keeps alive until the command
  // has been executed. execve needs the null pointer at the end of the list.
  std::vector<char *> argv{const_cast<char *>("ctlbus")};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is made before the fork: a service's threads may run in this process, so the
  // child must not allocate (setenv could wait for ever on a lock one of them held at the fork).
  std::vector<std::string> env;
  // An inherited CTLBUS_DIR is dropped, so the folder depends on the test's own arguments and not
  // on the shell that started the tests. 11 is the length of "CTLBUS_DIR=".
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "CTLBUS_DIR=", 11) != 0) env.emplace_back(*e);
  // A null pointer leaves the variable unset, while an empty string sets it to nothing; the folder
  // test needs both.
  if (bus_dir_env) env.push_back(std::string("CTLBUS_DIR=") + bus_dir_env);
  // Filled only once env is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the command. If it kept the write end of its
  // own standard input, it would never see the end of that input. The copies dup2 makes on 0, 1
  // and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {-1, "", "pipe"};
  // A command that leaves its input unread closes the pipe under the feeder.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across execve, so the default is put back for the command to
    // start with.
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. Status 120 tells a failed change of user apart from the command's own
    // statuses.
    if (who && (setgroups(who->groups.size(), who->groups.data()) != 0 || setgid(who->gid) != 0 ||
                setuid(who->uid) != 0))
      _exit(120);
    // Reaching the next line means the command could not be executed, reported as 127 like a shell
    // does. _exit skips the exit handlers and buffered output copied from the parent.
    execve(CTLBUS_CLI, argv.data(), envp.data());
    _exit(127);
  }
  // The parent lets go of the child's ends. While it held out[1] or err[1] open, the loop below
  // would never read an end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Input is written from a thread of its own because a pipe holds a limited amount: writing a
  // large body here first could block for ever if the command were itself blocked on output nobody
  // reads yet.
  std::thread feeder([fd = in[1], &input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      // With SIGPIPE ignored, a write to a pipe whose reader has gone returns -1, which ends the
      // feeding without failing the test.
      if (n <= 0) break;
      off += size_t(n);
    }
    // Closing is what ends the input for a command that reads its body from "-".
    close(fd);
  });
  run_result r{-1, {}, {}};
  // Both streams are watched together; reading one to its end first could leave the command stuck
  // on a full pipe of the other.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sink[2] = {&r.out, &r.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[65536];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, size_t(n));
      } else {
        // End of file and a read error both end the stream. poll skips an entry whose descriptor
        // is -1, so the other one can still be waited for.
        close(p[i].fd);
        p[i].fd = -1;
        open_pipes--;
      }
    }
  }
  // The thread holds a reference to input, so it has to end before this function returns.
  feeder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One service per test, with a handler whose behaviour is chosen by the command name: "hold"
// waits, "noreply" hangs up, "help" and "len" report on the body, and any other name echoes it.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    set_handler([this](const std::string &command, cbus_io *io, int fd) {
      if (command == "hold") {
        // Keeps the call unanswered until TearDown opens the gate or the gate's limit of 20 s
        // passes, so a client with a timeout of 0.3 s gives up first.
        release_.wait();
        return reply_text(io, fd, "late");
      }
      if (command == "noreply") {
        // Closing the connection without a reply is what the client reports as "no reply".
        cbus_io_free(io);
        close(fd);
        return;
      }
      uint64_t len = 0;
      const char *body = cbus_io_read(io, &len);
      // The marker makes a request without a body visible in the output, where an empty echo would
      // look like no reply text at all.
      if (command == "help") return reply_text(io, fd, len ? std::string(body, len) : "<no body>");
      if (command == "len") return reply_text(io, fd, "len=" + std::to_string(len));
      reply_text(io, fd, std::string(body, len));  // echo, empty
    });
    service_ = std::make_unique<served>(unique_name("cli"));
    // A fatal failure here makes the framework skip the test body, so the tests can use the
    // service without checking it again.
    ASSERT_NE(service_->svc(), nullptr);
    name_ = service_->name();
  }
  void TearDown() override {
    // The gate opens first so that a handler still waiting in "hold" can finish. The handler is
    // cleared last because it captures this fixture, which is about to be destroyed.
    release_.open();
    service_.reset();
    set_handler(nullptr);
  }
  // Declared before service_, so it is destroyed after it: a handler of the service may be waiting
  // on this gate.
  gate release_;
  std::unique_ptr<served> service_;
  std::string name_;
};

TEST_F(Cli, CallWritesTheReplyByteForByteAndNothingElse) {
  // The explicit length of 6 keeps the zero byte from ending the string. The zero, 0xff and
  // newline bytes show up any handling as text.
  const std::string binary("a\0b\xff\n\x01", 6);
  // input is what the command finds on its standard input; it matters only where BODY is "-". The
  // timeout of 0 must still bring a reply, so it cannot mean giving up at once.
  struct {
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {{"call", name_, "echo", "hello"}, "", "hello"},
      {{"call", name_, "echo", "-"}, binary, binary},
      {{"call", name_, "len"}, "ignored", "len=0"},  // no BODY: no body, stdin unread
      {{"call", name_, "len", "-"}, "", "len=0"},
      {{"call", name_, "echo", ""}, "", ""},          // an empty reply prints nothing
      {{"call", name_, "echo", "--", "-5"}, "", "-5"},  // after "--", '-5' is a body
      {{"-t", "5", "call", name_, "echo", "x"}, "", "x"},
      {{"--timeout", "0", "call", name_, "echo", "y"}, "", "y"},
      {{"--timeout=2.5", "call", name_, "echo", "z"}, "", "z"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--raw");  // bodies that are not JSON, sent as they are
    run_result r = run_cli(args, c.input);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Each kind of failure has a status of its own: 3 for no reply, 4 for no connection, 5 for a
// timeout and 1 for a request over the size limit. Nothing may reach standard output.
TEST_F(Cli, FailuresExitWithTheirStatusAndOneLineNamingServiceAndReason) {
  std::string absent = unique_name("absent");
  std::string stale = unique_name("stale");
  // The socket file exists but nobody listens, so connecting gives "Connection refused" where the
  // absent name gives "No such file or directory".
  ASSERT_TRUE(make_stale_socket(socket_path(stale)));
  struct {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string err;
  } cases[] = {
      {{"call", name_, "noreply"}, "", 3, "ctlbus: " + name_ + ": no reply\n"},
      {{"call", absent, "x"}, "", 4,
       "ctlbus: " + absent + ": cannot connect to " + socket_path(absent) +
           ": No such file or directory (is the program that serves it running?)\n"},
      {{"call", "VeltoWmd", "x", "--dir", "/nonexistent"}, "", 4,
       "ctlbus: VeltoWmd: cannot connect to /nonexistent/VeltoWmd.sock: No such file or directory "
       "(is velto_wmd running?)\n"},
      {{"listen", absent}, "", 4,
       "ctlbus: " + absent + ": cannot connect to " + socket_path(absent) +
           ": No such file or directory (is the program that serves it running?)\n"},
      {{"call", stale, "x"}, "", 4,
       "ctlbus: " + stale + ": cannot connect to " + socket_path(stale) +
           ": Connection refused (is the program that serves it running?)\n"},
      {{"-t", "0.3", "call", name_, "hold"}, "", 5, "ctlbus: " + name_ + ": timed out\n"},
      {{"--raw", "call", name_, "echo", "-"}, std::string(CBUS_MAX_REQUEST_DEFAULT + 1, 'o'), 1,
       "ctlbus: " + name_ + ": malformed or oversize frame\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    run_result r = run_cli(c.args, c.input);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  unlink(socket_path(stale).c_str());
}

TEST_F(Cli, APeerTheServiceRefusesExitsWithSix) {
  // Without root the child could not switch to the other identity, and run_cli would report 120
  // instead of the command's status.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  // Both refusals end with the same advice, though one comes from the service and the other from
  // the file system at connect.
  const std::string grants = " (root, the service's own user and the members of the group named in " +
                             std::string(VELTO_PATH("/etc/ctlbus/")) + name_ + ".group may use it)\n";
  struct {
    identity who;
    std::string err;
  } cases[] = {
      // gid 0 passes the socket's mode; the credential check refuses
      {{65534, 0, {}}, "ctlbus: " + name_ + ": refused by the service: this user may not use it" + grants},
      // the socket's mode keeps the user out at connect
      {{65534, 65534, {}}, "ctlbus: " + name_ + ": cannot connect to " + socket_path(name_) +
                               ": Permission denied" + grants},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.who.gid);
    run_result r = run_cli({"call", name_, "echo", "{}"}, "", &c.who);
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Being refused does not make the listing fail: the service is still shown, marked as refused,
    // with status 0.
    run_result listed = run_cli({"list"}, "", &c.who);
    EXPECT_EQ(listed.exit, 0);
    // The newline put in front lets a search for a whole line match the first line of the output
    // too.
    EXPECT_NE(("\n" + listed.out).find("\n" + name_ + " (refused)\n"), std::string::npos) << listed.out;
  }
}

TEST_F(Cli, UsageErrorsExitWithTwoAndNameWhatIsWrong) {
  const std::string see = " (see ctlbus --help)\n";
  // Usage mistakes end with 2 and an empty standard output, although the service is up and would
  // have echoed a request. For "-ex" the message names only the unknown letter x, since -e is a
  // known option. An invalid service name also gives 2 but without the pointer to --help.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "ctlbus: no command given" + see},
      {{"frob"}, "ctlbus: unknown command 'frob'" + see},
      {{"-e", "lst"}, "ctlbus: unknown command 'lst'" + see},
      {{"call"}, "ctlbus: call takes SERVICE COMMAND [BODY]" + see},
      {{"call", name_}, "ctlbus: call takes SERVICE COMMAND [BODY]" + see},
      {{"call", name_, "echo", "body", "extra"}, "ctlbus: call takes SERVICE COMMAND [BODY]" + see},
      {{"help"}, "ctlbus: help takes SERVICE [COMMAND]" + see},
      {{"listen"}, "ctlbus: listen takes SERVICE [EVENT]" + see},
      {{"list", "extra"}, "ctlbus: list takes no argument" + see},
      {{"-t", "soon", "call", name_, "echo"}, "ctlbus: --timeout takes a number of seconds" + see},
      {{"-t", "-1", "call", name_, "echo"}, "ctlbus: --timeout takes a number of seconds" + see},
      {{"call", name_, "echo", "-t", "x"}, "ctlbus: --timeout takes a number of seconds" + see},
      {{"-t"}, "ctlbus: --timeout takes a number of seconds" + see},
      {{"--bogus", "list"}, "ctlbus: unknown option '--bogus'" + see},
      {{"-x", "list"}, "ctlbus: unknown option '-x'" + see},
      {{"-ex", "list"}, "ctlbus: unknown option '-x'" + see},
      {{"--compact=1", "list"}, "ctlbus: option takes no value '--compact=1'" + see},
      // Options stand anywhere before "--": after the verb they are still options.
      {{"list", "--bogus"}, "ctlbus: unknown option '--bogus'" + see},
      {{"call", name_, "echo", "-5"}, "ctlbus: unknown option '-5'" + see},
      {{"call", name_, "echo", "--compact=yes"}, "ctlbus: option takes no value '--compact=yes'" + see},
      {{"call", "--", name_, "echo", "a", "b"}, "ctlbus: call takes SERVICE COMMAND [BODY]" + see},
      {{"call", "../up", "x"}, "ctlbus: ../up: invalid service name\n"},
      {{"--dir", "", "list"}, "ctlbus: --dir takes a folder" + see},
      {{"list", "--dir"}, "ctlbus: --dir takes a folder" + see},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    run_result r = run_cli(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Options after the verb and its words are taken as options; after "--" every word is an argument.
TEST_F(Cli, OptionsStandAnywhereBeforeTheDoubleDash) {
  // Cases without --raw carry bodies that are JSON in their own right, such as -5 or "x".
  // --compact ends its output with a newline; without it the reply is printed with nothing added.
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out;
  } cases[] = {
      {{"call", name_, "echo", "{ \"a\" : 1 }", "--compact"}, 0, "{\"a\":1}\n"},
      {{"call", name_, "--compact", "echo", "[ 1 ]"}, 0, "[1]\n"},
      {{"call", name_, "echo", "{\"error\": 3}", "-e"}, 7, "{\"error\": 3}"},
      {{"call", name_, "echo", "\"x\"", "-t", "5"}, 0, "\"x\""},
      {{"call", name_, "echo", "y", "--raw", "--timeout=0.5"}, 0, "y"},
      {{"help", name_, "-t", "5"}, 0, "<no body>"},
      {{"call", name_, "echo", "--", "-5"}, 0, "-5"},
      {{"--raw", "call", name_, "echo", "--", "--compact"}, 0, "--compact"},
      {{"--raw", "--", "call", name_, "echo", "-t"}, 0, "-t"},
      {{"call", name_, "len", "--", "-"}, 0, "len=0"},  // "-" is standard input, empty here
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    run_result r = run_cli(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A late --timeout still bounds the call.
  run_result late = run_cli({"call", name_, "hold", "-t", "0.3"});
  EXPECT_EQ(late.exit, 5);
}

// With -e a reply whose top-level numeric "error" is not 0 exits 7; the reply is printed as it came.
TEST_F(Cli, ErrorStatusJudgesTheTopLevelNumericErrorMember) {
  struct {
    std::string reply;
    int exit;
  } cases[] = {
      {R"({"error": -3001, "message": "failed"})", 7},
      {R"({"error":1})", 7},
      {R"( {"error": 1e3} )", 7},
      {R"({"err\u006fr": 2})", 7},
      {R"({"error": 0.5})", 7},
      {R"({"error": 0})", 0},
      {R"({"error": -0.0e5})", 0},
      {R"({"error": "1"})", 0},
      {R"({"error": null})", 0},
      {R"({"error": 5, "error": 0})", 0},  // the last member counts
      {R"({"error": 0, "error": 5})", 7},
      {R"({"result": {"error": 5}})", 0},  // not the top object's
      {R"([{"error": 5}])", 0},
      {R"({"error": 5)", 0},               // not JSON
      {R"({"error": 5} trailing)", 0},
      {R"({"error": 05})", 7},              // the JSON library reads a leading zero
      {"error 5", 0},
      {"", 0},
      {std::string(100000, '['), 0},       // nested too deep to be judged
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    // The same reply without -e must exit 0, which shows that the option alone changes the status.
    run_result plain = run_cli({"--raw", "call", name_, "echo", c.reply});
    EXPECT_EQ(plain.exit, 0);
    run_result judged = run_cli({"-e", "--raw", "call", name_, "echo", c.reply});
    EXPECT_EQ(judged.exit, c.exit);
    EXPECT_EQ(judged.out, c.reply);
    EXPECT_EQ(judged.err, "");
    // The long spelling has to agree with -e on each reply.
    EXPECT_EQ(run_cli({"--error-status", "--raw", "call", name_, "echo", c.reply}).exit, c.exit);
  }
}

TEST_F(Cli, CompactPrintsAJsonReplyOnOneLine) {
  // White space goes only between tokens; the double space and the escapes inside a string stay. A
  // reply that does not parse, including one with a trailing comma, comes out unchanged and gets
  // no newline.
  struct {
    std::string reply, out;
  } cases[] = {
      {"{\n  \"a\" : [ 1, 2 ],\n\t\"s\": \"x  y \\\" z\\n\"\r\n}\n", "{\"a\":[1,2],\"s\":\"x  y \\\" z\\n\"}\n"},
      {"[ true , false , null ]", "[true,false,null]\n"},
      {"\"  text  \"", "\"  text  \"\n"},
      {"not json  at all\n", "not json  at all\n"},  // as it came
      {"{\"a\": 1,}", "{\"a\": 1,}"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    run_result r = run_cli({"--compact", "--raw", "call", name_, "echo", c.reply});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // The two options work together: the status is judged and the reply is still printed compacted.
  run_result both = run_cli({"-e", "--compact", "call", name_, "echo", "{ \"error\" : -3001 }"});
  EXPECT_EQ(both.exit, 7);
  EXPECT_EQ(both.out, "{\"error\":-3001}\n");
}

// A body that is not JSON is not sent: one line with where it breaks, exit 2; --raw sends it.
TEST_F(Cli, ABodyThatIsNotJsonIsRefusedWithItsLineAndColumn) {
  // Atomic because the handler counts on a thread of the service while the test reads the count
  // here.
  std::atomic<int> requests{0};
  // Replaces the fixture's handler, so any request that gets through is counted and echoed.
  set_handler([&](const std::string &command, cbus_io *io, int fd) {
    requests++;
    reply_text(io, fd, body_of(io));
  });
  const std::string head = "ctlbus: " + name_ + ": the body is not JSON: ";
  const std::string tail = " (--raw sends it as it is)\n";
  // Columns count from 1. In the third line of the second body, 1.2.3 starts at column 14; the
  // number is read as 1.2 and the second dot, at column 17, is where it breaks. For "[1, 2" the
  // column is 6, one past the last character. The deeply nested body has no position, only the
  // parser's own message.
  struct {
    std::string body, err;
  } cases[] = {
      {"{bad", head + "line 1, column 2: Missing '}' or object member name" + tail},
      {"{\n  \"ifname\": \"eth0\",\n  \"gateway\": 1.2.3\n}",
       head + "line 3, column 17: Missing ',' or '}' in object declaration" + tail},
      {"{\"a\": 1,}", head + "line 1, column 9: Missing '}' or object member name" + tail},
      {"{\"a\": 1} {", head + "line 1, column 10: Extra non-whitespace after JSON value" + tail},
      {"[1, 2", head + "line 1, column 6: Missing ',' or ']' in array declaration" + tail},
      {"{\"a\": 1} // note", head + "line 1, column 10: Extra non-whitespace after JSON value" + tail},
      {"Show", head + "line 1, column 1: Syntax error: value, object or array expected" + tail},
      {std::string(1000, '['), head + "Exceeded stackLimit in readValue()" + tail},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    run_result r = run_cli({"call", name_, "echo", c.body});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The same body by standard input must fail with the same line, so the check does not depend
    // on where the body came from.
    run_result piped = run_cli({"call", name_, "echo", "-"}, c.body);
    EXPECT_EQ(piped.exit, 2);
    EXPECT_EQ(piped.err, c.err);
    // Checked after both refused runs and before the --raw run, which does send a request.
    EXPECT_EQ(requests.load(), 0) << "a body that is not JSON went out";
    run_result sent = run_cli({"call", name_, "echo", c.body, "--raw"});
    EXPECT_EQ(sent.exit, 0);
    EXPECT_EQ(sent.out, c.body);
    EXPECT_EQ(sent.err, "");
    // The --raw run raised the count, so it goes back to zero for the next case.
    requests = 0;
  }
  // JSON goes out as it was written, white space and member order kept.
  const std::string body = "{ \"z\": 1,\n  \"a\": [true, null, \"é\"] }";
  run_result r = run_cli({"call", name_, "echo", body});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, body);
}

TEST_F(Cli, HelpSendsTheHelpCommandWithTheMethodAsAJsonString) {
  EXPECT_EQ(run_cli({"help", name_}).out, "<no body>");
  EXPECT_EQ(run_cli({"help", name_, "Add_monitor_iface"}).out, R"({"method": "Add_monitor_iface"})");
  // Holds a quote, a backslash, a newline, a tab, a control character, a slash and a letter
  // outside ASCII. The first five have to be escaped in a JSON string; the last two may stand as
  // they are.
  const std::string odd = "we\"ird\\ \n\t\x01/é";
  run_result r = run_cli({"help", name_, odd});
  ASSERT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "{\"method\": \"we\\\"ird\\\\ \\n\\t\\u0001/é\"}");
  Json::Value root;
  // Parsing the text back proves that the escapes decode to the original name, beyond matching the
  // expected spelling. The false tells the reader not to collect comments.
  ASSERT_TRUE(Json::Reader().parse(r.out, root, false)) << r.out;
  EXPECT_EQ(root["method"].asString(), odd);
}

TEST_F(Cli, ListShowsTheServicesThatAnswerInOrder) {
  // A second live service, so that the listing has more than one name of this test to show.
  served other(unique_name("cli-list"));
  ASSERT_NE(other.svc(), nullptr);
  std::string stale = unique_name("cli-stale");
  ASSERT_TRUE(make_stale_socket(socket_path(stale)));
  std::string plain = unique_name("cli-file");
  // An ordinary file under a socket's name: list must go by what answers, not by the file names in
  // the folder.
  std::ofstream(socket_path(plain)) << "not a socket";

  run_result r = run_cli({"list"});
  // The leftovers are removed as soon as the listing is taken, ahead of the checks.
  unlink(socket_path(stale).c_str());
  unlink(socket_path(plain).c_str());
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Looks for this test's own names only, since services of tests running in parallel may be
  // listed as well. The order is checked over all the lines.
  auto listed = [&](const std::string &n) { return std::find(lines.begin(), lines.end(), n) != lines.end(); };
  EXPECT_TRUE(listed(name_)) << r.out;
  EXPECT_TRUE(listed(other.name())) << r.out;
  EXPECT_FALSE(listed(stale)) << r.out;
  EXPECT_FALSE(listed(plain)) << r.out;
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << r.out;
  // The probe was no request: the service still answers.
  EXPECT_EQ(run_cli({"call", name_, "echo", "\"after list\""}).out, "\"after list\"");
}

// A process that holds a listening socket at path (and takes no connection) until killed.
pid_t listener_process(const std::string &path) {
  // The child writes one byte once it is listening, so the caller gets the pid only when a
  // connection can succeed. The caller has to kill and reap the process and remove the socket
  // file.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  // A separate process is needed because the test stops it with SIGSTOP, which would halt the test
  // itself if the socket were held here.
  pid_t pid = fork();
  if (pid == 0) {
    sockaddr_un addr;
    int dirfd;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (cbus_sockaddr(&addr, path.c_str(), &dirfd) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
      _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of waiting for ever, and the function returns -1.
  close(ready[1]);
  char c;
  bool up = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return up ? pid : -1;
}

TEST_F(Cli, ListMarksAStoppedService) {
  std::string stopped = unique_name("cli-stopped");
  pid_t pid = listener_process(socket_path(stopped));
  ASSERT_GT(pid, 0);
  // Tells the three possible listings apart by whole lines, with a newline in front so that the
  // first line matches too.
  auto listed = [&] {
    std::string out = "\n" + run_cli({"list"}).out;
    return out.find("\n" + stopped + "\n") != std::string::npos     ? std::string("plain")
           : out.find("\n" + stopped + " (stopped)\n") != std::string::npos ? std::string("stopped")
                                                                          : std::string("absent");
  };
  // The process never accepts, yet it counts as answering: the kernel completes a connection to a
  // listening socket by itself while there is room in its queue.
  EXPECT_EQ(listed(), "plain");
  kill(pid, SIGSTOP);
  // A signal takes effect some time after kill returns, so the state is waited for and not checked
  // once.
  EXPECT_TRUE(wait_for([&] { return listed() == "stopped"; }));
  // Connecting still works while the process is stopped, so the call ends with the timeout status
  // 5 and not 4; the message adds the pid and how to resume it.
  run_result r = run_cli({"-t", "0.3", "call", stopped, "x"});
  EXPECT_EQ(r.exit, 5);
  EXPECT_EQ(r.err, "ctlbus: " + stopped + ": timed out: the service's process " + std::to_string(pid) +
                       " is stopped (kill -CONT " + std::to_string(pid) + ")\n");
  kill(pid, SIGCONT);
  EXPECT_TRUE(wait_for([&] { return listed() == "plain"; }));
  // SIGKILL ends the process, waitpid reaps it so that no zombie stays, and the socket file has to
  // be removed by hand because the killed process cannot do it.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  unlink(socket_path(stopped).c_str());
}

// --dir, else $CTLBUS_DIR, names the folder of the sockets: a folder holding a link to this
// test's socket under another name reaches the same service.
TEST_F(Cli, DirAndEnvironmentNameTheBusFolder) {
  const std::string base = socket_path(name_);
  // A sibling of the bus folder, since a hard link cannot cross file systems; the unique service
  // name in it keeps parallel tests apart.
  const std::string alt = base.substr(0, base.rfind('/')) + "-alt-" + name_;
  ASSERT_EQ(mkdir(alt.c_str(), 0755), 0);
  const std::string linked = unique_name("cli-linked");
  // A hard link is a second name for the same socket file, so connecting through it reaches the
  // listener bound to the first name.
  ASSERT_EQ(link(base.c_str(), (alt + "/" + linked + ".sock").c_str()), 0);
  // Never created, so a case that passes with it in the environment shows that --dir was
  // preferred.
  const std::string wrong = alt + "/nothing-here";
  // A null env leaves the variable unset. The linked name exists only in the alternative folder,
  // so reaching it proves which folder was used, and status 4 with an empty variable shows the
  // default one was. Listing a missing folder prints nothing and still exits 0.
  struct {
    std::vector<std::string> args;
    const char *env;
    int exit;
    std::string out;
  } cases[] = {
      {{"--dir", alt, "call", linked, "echo", "\"a\""}, nullptr, 0, "\"a\""},
      {{"call", linked, "echo", "\"b\"", "--dir=" + alt}, nullptr, 0, "\"b\""},
      {{"call", linked, "echo", "\"c\""}, alt.c_str(), 0, "\"c\""},
      {{"--dir", alt, "call", linked, "echo", "\"d\""}, wrong.c_str(), 0, "\"d\""},  // --dir first
      {{"--dir", alt, "list"}, nullptr, 0, linked + "\n"},
      {{"list"}, alt.c_str(), 0, linked + "\n"},
      {{"list"}, wrong.c_str(), 0, ""},
      {{"call", linked, "echo", "\"e\""}, "", 4, ""},  // an empty variable counts as none
  };
  for (const auto &c : cases) {
    std::string shown = c.env ? std::string("CTLBUS_DIR=") + c.env + " " : "";
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    run_result r = run_cli(c.args, "", nullptr, c.env);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The error names the folder taken from the environment, so the reader can see where the command
  // looked.
  run_result r = run_cli({"call", linked, "x"}, "", nullptr, wrong.c_str());
  EXPECT_EQ(r.err, "ctlbus: " + linked + ": cannot connect to " + wrong + "/" + linked +
                       ".sock: No such file or directory (is the program that serves it running?)\n");
  // The link goes first because rmdir removes only an empty folder.
  unlink((alt + "/" + linked + ".sock").c_str());
  rmdir(alt.c_str());
}

// An event name the service is not known to publish is a warning; the listening goes on.
TEST_F(Cli, ListenWarnsOfAnEventTheServiceIsNotKnownToPublish) {
  // Nothing exists under this path, so listen fails to connect and returns instead of waiting for
  // events. The expected text shows that the warning comes before the attempt to connect.
  const std::string empty = "/nonexistent-" + name_;  // no service there: the run ends at once
  const std::string gone = "ctlbus: VeltoWmd: cannot connect to " + empty +
                           "/VeltoWmd.sock: No such file or directory (is velto_wmd running?)\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"listen", "VeltoWmd", "no.such.event"},
       "ctlbus: VeltoWmd: warning: no event 'no.such.event' among those it publishes (wan.state, "
       "wan.link); listening anyway\n" + gone},
      {{"listen", "VeltoWmd", "wan.state"}, gone},
      {{"listen", "VeltoWmd", "wan.link"}, gone},
      {{"listen", "VeltoWmd"}, gone},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    // --dir goes in front of each case, keeping the tables down to the words that differ.
    args.insert(args.begin(), {"--dir", empty});
    run_result r = run_cli(args);
    // The status is 4 with or without the warning: it comes from the failed connection, so an
    // unknown event name does not stop the run.
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err, c.err);
  }
  // A service this command knows nothing of: no check.
  run_result other = run_cli({"--dir", empty, "listen", name_, "any.name"});
  // Only the absence of a warning matters here; the connection error itself is expected in this
  // text.
  EXPECT_EQ(other.err.find("warning"), std::string::npos) << other.err;
}

TEST_F(Cli, HelpTextAndVersion) {
  run_result help = run_cli({"--help"});
  EXPECT_EQ(help.exit, 0);
  // rfind with position 0 can match only at the start, so this tests the prefix without pinning
  // the rest of the text.
  EXPECT_EQ(help.out.rfind("Usage: ctlbus", 0), 0u) << help.out;
  EXPECT_EQ(run_cli({"-h"}).out, help.out);
  run_result version = run_cli({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out.rfind("ctlbus ", 0), 0u);
  // Exactly one newline means the version is a single, finished line.
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

}  // namespace
