/*
 * Runs get_available_wan_info over device information files that are good, broken, too large or no
 * regular files, and checks its code, the map it fills and, in the later tests, the reason from
 * get_wan_info_error. Paths that could block a reader or feed it without end are read in a forked
 * child, which sends code, port count and reason back as one text for the parent to split. Maps
 * passed in this process start with a stale entry, which shows up if a call leaves old content
 * behind.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <veltosetup.h>

#include "test_util.h"


namespace {

// A null file and an empty text are different cases: the first leaves nothing at the path and
// gives VS_ENOENT, the second is a file of no bytes and gives VS_EFORMAT.
struct info_case {
  const char *name;
  const char *file;  // nullptr: no file at the path
  int code;
  const char *map;   // the expected map as one JSON object, key by key
};

// A port counts as WAN when it is an object whose role is exactly the text "wan": in the last row
// "WAN", the number 1 and a missing role are passed over without an error, so of seven ports just
// g remains. Other members are not checked, which is why ifname 5 comes back as it was.
const info_case info_cases[] = {
    {"good",
     R"({"ports": {"wan0": {"ifname": "eth0", "role": "wan", "ip4_gw": "192.0.2.1", "isp_bw": 100000},
                   "lan0": {"ifname": "eth1", "role": "lan"},
                   "wan1": {"ifname": "eth2", "role": "wan", "ip4_gw": "198.51.100.1", "isp_bw": 5000,
                            "nf_condition": {"max_load": 80}}},
         "hostname": "box"})",
     VS_OK,
     R"({"wan0": {"ifname": "eth0", "role": "wan", "ip4_gw": "192.0.2.1", "isp_bw": 100000},
         "wan1": {"ifname": "eth2", "role": "wan", "ip4_gw": "198.51.100.1", "isp_bw": 5000,
                  "nf_condition": {"max_load": 80}}})"},
    {"missing", nullptr, VS_ENOENT, "{}"},
    {"not JSON", R"({"ports": {"wan0": )", VS_EFORMAT, "{}"},
    {"trailing text", R"({"ports": {}} x)", VS_EFORMAT, "{}"},
    {"comment", "{\"ports\": {}} // note", VS_EFORMAT, "{}"},
    {"duplicate key", R"({"ports": {}, "ports": {}})", VS_EFORMAT, "{}"},
    {"empty file", "", VS_EFORMAT, "{}"},
    {"root an array", R"([{"ports": {}}])", VS_EFORMAT, "{}"},
    {"root a number", "7", VS_EFORMAT, "{}"},
    {"ports an array", R"({"ports": [{"ifname": "eth0", "role": "wan"}]})", VS_EFORMAT, "{}"},
    {"ports a text", R"({"ports": "wan0"})", VS_EFORMAT, "{}"},
    {"no ports", R"({"hostname": "box"})", VS_EFORMAT, "{}"},
    {"no port", R"({"ports": {}})", VS_OK, "{}"},
    {"wrong-typed members pass through",
     R"({"ports": {"wan0": {"ifname": 5, "role": "wan", "ip4_gw": ["x"], "isp_bw": "fast"},
                   "wan1": {"role": "wan", "isp_bw": -1}}})",
     VS_OK,
     R"({"wan0": {"ifname": 5, "role": "wan", "ip4_gw": ["x"], "isp_bw": "fast"},
         "wan1": {"role": "wan", "isp_bw": -1}})"},
    {"ports that are no WAN port are skipped",
     R"({"ports": {"a": "wan", "b": ["wan"], "c": null, "d": {"role": "WAN"}, "e": {"role": 1},
                   "f": {"ifname": "eth9"}, "g": {"role": "wan"}}})",
     VS_OK, R"({"g": {"role": "wan"}})"},
};

class DeviceInfo : public testing::TestWithParam<info_case> {};

TEST_P(DeviceInfo, FillsWanPortsOrFailsEmpty) {
  const info_case &c = GetParam();
  temp_dir dir;
  const std::string path = dir / "device_info.json";
  if (c.file) write_file(path, c.file);

  // The stale key is in no expected map, so the size check below fails if the call adds to the map
  // instead of replacing its content, on success as well as on error.
  std::unordered_map<std::string, Json::Value> map{{"stale", Json::Value(1)}};
  EXPECT_EQ(get_available_wan_info(map, path, 0), c.code);

  Json::Value expected = parse_json(c.map);
  ASSERT_TRUE(expected.isObject());
  EXPECT_EQ(map.size(), expected.size());
  for (const auto &key : expected.getMemberNames()) {
    auto it = map.find(key);
    ASSERT_NE(it, map.end()) << key;
    EXPECT_EQ(it->second, expected[key]) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DeviceInfo, testing::ValuesIn(info_cases),
                         [](const testing::TestParamInfo<info_case> &param) {
                           // gtest takes letters, digits and underscores in a test name, so "not
                           // JSON" runs as not_JSON. Row names must still differ after this
                           // change.
                           std::string name;
                           for (const char *p = param.param.name; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(DeviceInfoRead, FolderAndFlagsAreRefused) {
  temp_dir dir;
  const std::string path = dir / "device_info.json";
  std::unordered_map<std::string, Json::Value> map{{"stale", Json::Value(1)}};
  EXPECT_EQ(get_available_wan_info(map, dir.path(), 0), VS_EIO);
  EXPECT_TRUE(map.empty());

  write_file(path, R"({"ports": {"wan0": {"role": "wan"}}})");
  map["stale"] = 1;
  EXPECT_EQ(get_available_wan_info(map, path, 1), VS_EINVAL);
  EXPECT_TRUE(map.empty());
  // The same file is accepted with flags 0, so the VS_EINVAL above came from the flags and not
  // from the content.
  EXPECT_EQ(get_available_wan_info(map, path, 0), VS_OK);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(get_available_wan_info(map, dir / "none/device_info.json", 0), VS_ENOENT);
}

}  // namespace

// The JSON reader raises for nesting beyond its depth limit; the caller gets a format error.
TEST(DeviceInfoNesting, TooDeepIsAFormatErrorNotAnException) {
  temp_dir dir;
  const std::string path = dir / "device_info.json";
  const size_t depth = 100000;
  write_file(path, "{\"ports\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  std::unordered_map<std::string, Json::Value> map{{"stale", Json::Value(1)}};
  // VS_OK is the wrong answer here, so a call that throws before rc is assigned fails the next
  // check too.
  int rc = VS_OK;
  EXPECT_NO_THROW(rc = get_available_wan_info(map, path, 0));
  EXPECT_EQ(rc, VS_EFORMAT);
  EXPECT_TRUE(map.empty());
}

namespace {

struct child_read {
  bool finished = false;  // false: still reading at the deadline, or it died
  int code = 1;
  std::string why;
  size_t ports = 0;
};

// get_available_wan_info(path) in a child, as uid (when not 0), ended after `seconds`: a reader
// that blocks on a FIFO or reads /dev/zero without end must not hang or exhaust the test.
child_read read_in_child(const std::string &path, uid_t uid = 0, unsigned seconds = 20) {
  child_read r;
  const std::optional<std::string> text = text_of_child(
      [&] {
        // The group goes first, because a process that has given up root by setuid may no longer
        // change its group. Status 3 makes text_of_child give nullopt, so a failed switch shows as
        // finished == false.
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
        std::unordered_map<std::string, Json::Value> map;
        const int code = get_available_wan_info(map, path, 0);
        // The map and the reason live in the child's memory and end with it, so they cross over as
        // text, with the reason last because it holds blanks itself.
        return std::to_string(code) + " " + std::to_string(map.size()) + " " + get_wan_info_error();
      },
      seconds);
  if (!text) return r;
  std::istringstream in(*text);
  in >> r.code >> r.ports;
  // Drops the one blank after the count, so that why starts at the path; on success nothing
  // follows and why is empty.
  in.get();
  std::getline(in, r.why);
  r.finished = true;
  return r;
}

// The text is 54 characters long, and the columns expected in ReasonsNameTheFileAndThePlace depend
// on that.
const char kOnePort[] = R"({"ports": {"wan0": {"ifname": "eth0", "role": "wan"}}})";

// The LAN port comes first, so each WAN entry can start with a comma. It also shows that the limit
// counts WAN ports alone: 1025 of them are reported as 1025, not 1026.
std::string ports_file(size_t wan_ports) {
  std::string text = R"({"ports": {"lan0": {"role": "lan"})";
  for (size_t i = 0; i < wan_ports; ++i)
    text += ", \"wan" + std::to_string(i) + "\": {\"ifname\": \"eth0\", \"role\": \"wan\"}";
  return text + "}}";
}

// Only a regular file of bounded size is read; anything else is refused at once, with the reason.
TEST(DeviceInfoFile, OnlyBoundedRegularFilesAreRead) {
  temp_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes it
  const std::string real = dir / "real.json";
  write_file(real, kOnePort);
  const std::string link = dir / "link.json";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string zero_link = dir / "zero.json";
  ASSERT_EQ(symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string sparse = dir / "sparse.json";
  {
    std::ofstream(sparse) << kOnePort;
    ASSERT_EQ(truncate(sparse.c_str(), 1L << 30), 0);  // 1 GiB, nearly all of it a hole
  }
  const std::string over = dir / "over.json";
  const std::string at_limit = dir / "at_limit.json";
  const size_t limit = 4u << 20;
  // Blanks after the closing brace are still valid JSON, so at_limit.json is a good document of
  // exactly 4194304 bytes, and over.json differs from it by one more blank.
  std::string padded = kOnePort;
  padded.resize(limit, ' ');
  write_file(at_limit, padded);
  write_file(over, padded + " ");
  const std::string locked = dir / "locked.json";
  write_file(locked, kOnePort);
  ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
  // uid 65534 must be able to pass through the folder, so that the refusal comes from the mode
  // 0600 of locked.json itself.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  struct file_case {
    std::string path;
    uid_t uid;
    int code;
    std::string why;  // after "PATH: "
  };
  const file_case cases[] = {
      {fifo, 0, VS_EIO, "a FIFO, not a regular file"},
      {"/dev/zero", 0, VS_EIO, "a character device, not a regular file"},
      {zero_link, 0, VS_EIO, "a symbolic link, not followed"},
      {link, 0, VS_EIO, "a symbolic link, not followed"},
      {dir.path(), 0, VS_EIO, "a folder, not a regular file"},
      {sparse, 0, VS_EIO, "1073741824 bytes, over the limit of 4194304"},
      {over, 0, VS_EIO, "4194305 bytes, over the limit of 4194304"},
      {locked, 65534, VS_EIO, "unreadable: Permission denied"},
      {dir / "none.json", 0, VS_ENOENT, "missing"},
      {at_limit, 0, VS_OK, ""},
      {real, 0, VS_OK, ""},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.path);
    const child_read r = read_in_child(c.path, c.uid);
    ASSERT_TRUE(r.finished) << "the read did not end";
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.ports, c.code == VS_OK ? 1u : 0u);
    EXPECT_EQ(r.why, c.code == VS_OK ? "" : c.path + ": " + c.why);
  }
}

TEST(DeviceInfoFile, ReasonsNameTheFileAndThePlace) {
  temp_dir dir;
  const std::string path = dir / "device_info.json";
  const std::string junk = " trailing junk {";
  struct reason_case {
    std::string text;
    int code;
    std::string why;
  };
  // Columns count from 1: after the 54 characters of kOnePort the blank of the junk is column 55
  // and its first letter column 56, while a NUL put there is itself the error at column 55.
  const reason_case cases[] = {
      {std::string(kOnePort) + junk, VS_EFORMAT,
       "not valid JSON at line 1, column 56: Extra non-whitespace after JSON value."},
      // The document is the whole file, also beyond a NUL byte.
      {std::string(kOnePort) + std::string(1, '\0') + junk, VS_EFORMAT,
       "not valid JSON at line 1, column 55: a NUL byte"},
      {"{\n  \"ports\": {\n    \"wan0\": \n}", VS_EFORMAT,
       "not valid JSON at line 4, column 1: Syntax error: value, object or array expected."},
      {"[]", VS_EFORMAT, "wrong shape: the root is no object"},
      {R"({"ports": []})", VS_EFORMAT, "wrong shape: no \"ports\" object"},
      {"{\"ports\": " + std::string(100000, '[') + std::string(100000, ']') + "}", VS_EFORMAT,
       "not valid JSON: nested too deeply"},
      {ports_file(1025), VS_EFORMAT, "1025 WAN ports, over the limit of 1024"},
      {ports_file(1024), VS_OK, ""},
  };
  for (const reason_case &c : cases) {
    SCOPED_TRACE(c.why);
    write_file(path, c.text);
    std::unordered_map<std::string, Json::Value> map{{"stale", Json::Value(1)}};
    EXPECT_EQ(get_available_wan_info(map, path, 0), c.code);
    // The calls share this process, so the last row, a success after failures, also shows that an
    // earlier reason is cleared.
    EXPECT_EQ(get_wan_info_error(), c.code == VS_OK ? "" : path + ": " + c.why);
    if (c.code != VS_OK) {
      EXPECT_TRUE(map.empty());
    }
  }
}

}  // namespace
