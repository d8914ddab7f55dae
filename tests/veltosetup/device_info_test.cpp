#include <gtest/gtest.h>
#include <veltosetup.h>

#include "test_util.h"

using test_util::temp_dir;

namespace {

struct info_case {
  const char *name;
  const char *file;  // nullptr: no file at the path
  int code;
  const char *map;   // the expected map as one JSON object, key by key
};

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
  if (c.file) test_util::write_file(path, c.file);

  std::unordered_map<std::string, Json::Value> map{{"stale", Json::Value(1)}};
  EXPECT_EQ(get_available_wan_info(map, path, 0), c.code);

  Json::Value expected = test_util::parse_json(c.map);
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

  test_util::write_file(path, R"({"ports": {"wan0": {"role": "wan"}}})");
  map["stale"] = 1;
  EXPECT_EQ(get_available_wan_info(map, path, 1), VS_EINVAL);
  EXPECT_TRUE(map.empty());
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
  test_util::write_file(path, "{\"ports\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  std::unordered_map<std::string, Json::Value> map{{"stale", Json::Value(1)}};
  int rc = VS_OK;
  EXPECT_NO_THROW(rc = get_available_wan_info(map, path, 0));
  EXPECT_EQ(rc, VS_EFORMAT);
  EXPECT_TRUE(map.empty());
}
