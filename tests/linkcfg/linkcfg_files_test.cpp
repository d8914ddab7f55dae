// liblinkcfg's file operations on the staging root: resolver configuration, device information
// migration, service-port migration and reset, and the checks made before any netlink request.
#include <gtest/gtest.h>
#include <linkcfg.h>
#include <sys/stat.h>
#include <velto/paths.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_cases.h"
#include "test_files.h"
#include "test_json.h"
#include "test_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kDeviceInfo = VELTO_DEVICE_INFO_PATH;
const std::string kResolvConf = VELTO_PATH("/etc/resolv.conf");
// Defined ahead of the three service-port paths because they are built from it at start-up, and
// objects in one source file are initialized in the order of their definition.
const std::string kNetconf = VELTO_NETCONF_DIR;
const std::string kServicePort = kNetconf + "/service_port.json";
const std::string kLegacyServicePort = kNetconf + "/service_port.conf";
const std::string kServicePortDefaults = kNetconf + "/service_port.default.json";

// The staging root's fixed files as a test leaves them: each is put back as it was found.
class StagingFiles : public ::testing::Test {
 protected:
  // kept_ is built together with the fixture, so it has already seen the fixed files when they are
  // removed here. Each test therefore starts with none of them and writes just those it needs;
  // removing a file that is absent is no error.
  void SetUp() override {
    for (const auto &path : kFixed) fs::remove(path);
    scratch_ = make_temp_dir(VELTO_PATH("/tmp"), "linkcfg_files_");
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Temporary files that a replacement of path left behind.
  static std::vector<std::string> leftovers(const std::string &path) {
    std::vector<std::string> out;
    // The trailing dot keeps the file itself out of the result: for net.json the prefix is
    // "net.json.", which "net.json.abc" starts with and "net.json" does not. The search with rfind
    // at position 0 matches at the start of a name and nowhere else.
    const std::string prefix = fs::path(path).filename().string() + ".";
    for (const auto &e : fs::directory_iterator(fs::path(path).parent_path()))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename());
    return out;
  }

  // Has to be declared before kept_, which is initialized from it: members are initialized in
  // declaration order, whatever order an initializer list would suggest.
  const std::vector<std::string> kFixed = {kDeviceInfo, kResolvConf, kServicePort,
                                           kLegacyServicePort, kServicePortDefaults};
  kept_files kept_{kFixed};
  std::string scratch_;
};

// ---- bootup_dns ----

struct dns_case {
  const char *name;
  std::optional<std::string> device_info;  // nullopt: no file
  // What bootup_dns() returns: 0, or a negative errno value.
  int code;
  std::optional<std::string> resolv;  // nullopt: the old file stays as it was
};
// GoogleTest finds this overload by the argument's type and prints the row's name when a case
// fails; without it the report would show the raw bytes of the struct.
void PrintTo(const dns_case &c, std::ostream *os) { *os << c.name; }

// This address appears in none of the rows below, so an untouched file can't be mistaken for a
// newly written one.
const char *const kOldResolv = "nameserver 198.51.100.1\n";

// Three kinds of refusal are told apart: -ENOENT for no device information, -ENODATA for a
// document without servers (key absent or list empty), -EINVAL for anything malformed. In
// line_injected the raw string keeps \n as a JSON escape, so the parser yields a real line break;
// written unchecked, that single entry would become two nameserver lines. In host_name the first
// server is valid, yet the list is refused as a whole and nothing is written.
const dns_case kDnsCases[] = {
    {"v4_and_v6", R"({"ports": {}, "dns": ["192.0.2.53", "2001:db8::53"]})", 0,
     "nameserver 192.0.2.53\nnameserver 2001:db8::53\n"},
    {"one_server", R"({"ports": {"wan0": {"ifname": "eth0"}}, "dns": ["203.0.113.9"]})", 0,
     "nameserver 203.0.113.9\n"},
    {"line_injected", R"({"ports": {}, "dns": ["192.0.2.1\nnameserver 203.0.113.66"]})", -EINVAL,
     std::nullopt},
    {"option_injected", R"({"ports": {}, "dns": ["192.0.2.1 options debug"]})", -EINVAL,
     std::nullopt},
    {"host_name", R"({"ports": {}, "dns": ["192.0.2.1", "dns.example"]})", -EINVAL, std::nullopt},
    {"number", R"({"ports": {}, "dns": [53]})", -EINVAL, std::nullopt},
    {"text_not_list", R"({"ports": {}, "dns": "192.0.2.1"})", -EINVAL, std::nullopt},
    {"no_dns", R"({"ports": {}})", -ENODATA, std::nullopt},
    {"empty_list", R"({"ports": {}, "dns": []})", -ENODATA, std::nullopt},
    {"not_json", "{\"ports\": {}, \"dns\": [\"192.0.2.1\"]", -EINVAL, std::nullopt},
    {"no_ports", R"({"dns": ["192.0.2.1"]})", -EINVAL, std::nullopt},
    {"bad_ifname", R"({"ports": {"wan0": {"ifname": "a/b"}}, "dns": ["192.0.2.1"]})", -EINVAL,
     std::nullopt},
    {"no_device_info", std::nullopt, -ENOENT, std::nullopt},
};

// StagingFiles is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second ::testing::Test base.
class BootupDns : public StagingFiles, public ::testing::WithParamInterface<dns_case> {};

TEST_P(BootupDns, WritesOnlyCheckedServersAndKeepsTheOldFileOtherwise) {
  const auto &c = GetParam();
  if (c.device_info) write_file(kDeviceInfo, *c.device_info);
  write_file(kResolvConf, kOldResolv);
  EXPECT_EQ(bootup_dns(), c.code);
  // A row without expected text falls back to the old content, so one comparison covers both
  // outcomes: the file replaced in full, or not changed by a single byte.
  EXPECT_EQ(read_file(kResolvConf), c.resolv.value_or(kOldResolv));
  // Checked after success and failure alike, because a refused request must not leave a half-made
  // replacement beside the resolver file either.
  EXPECT_EQ(leftovers(kResolvConf), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Linkcfg, BootupDns, ::testing::ValuesIn(kDnsCases), row_name());

TEST_F(StagingFiles, BootupDnsCreatesTheResolverFileWhenThereIsNone) {
  write_file(kDeviceInfo, R"({"ports": {}, "dns": ["192.0.2.7"]})");
  ASSERT_EQ(bootup_dns(), 0);
  EXPECT_EQ(read_file(kResolvConf), "nameserver 192.0.2.7\n");
  // With no old file there is no mode to take over, so the new one has to come out as 0644,
  // readable by every process that resolves names. The mask limits the comparison to the nine
  // permission bits.
  EXPECT_EQ(fs::status(kResolvConf).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// ---- migrate_network_config ----

struct migrate_case {
  const char *name;
  std::string before;
  int code;
  std::optional<std::string> after;  // the document after; nullopt: left byte for byte as it was
};
void PrintTo(const migrate_case &c, std::ostream *os) { *os << c.name; }

// In the legacy layout ports is a list whose items carry their name; migration makes the name the
// key and keeps the other fields, so {"name": "wan0", "ifname": "eth0"} becomes "wan0": {"ifname":
// "eth0"}. Two items named p would fall on the same key and one would be lost, hence -EINVAL. A
// dns text is split at commas and blanks. The current_layout row is written without spaces, so
// that merely parsing it and writing it out again with other spacing would show up.
const migrate_case kMigrateCases[] = {
    {"legacy_port_list",
     R"({"version": 1, "ports": [{"name": "wan0", "ifname": "eth0", "role": "wan",)"
     R"( "isp_bw": 1000}, {"name": "lan0", "ifname": "eth1", "role": "lan"}]})",
     0,
     R"({"version": 1, "ports": {"wan0": {"ifname": "eth0", "role": "wan", "isp_bw": 1000},)"
     R"( "lan0": {"ifname": "eth1", "role": "lan"}}})"},
    {"legacy_dns_text", R"({"ports": {}, "dns": "192.0.2.1, 192.0.2.2 2001:db8::1"})", 0,
     R"({"ports": {}, "dns": ["192.0.2.1", "192.0.2.2", "2001:db8::1"]})"},
    {"current_layout", R"({"ports":{"wan0":{"ifname":"eth0"}},"dns":["192.0.2.1"]})", 0,
     std::nullopt},
    {"duplicate_port_name",
     R"({"ports": [{"name": "p", "ifname": "eth0"}, {"name": "p", "ifname": "eth1"}]})", -EINVAL,
     std::nullopt},
    {"port_without_name", R"({"ports": [{"ifname": "eth0"}]})", -EINVAL, std::nullopt},
    {"port_not_object", R"({"ports": ["eth0"]})", -EINVAL, std::nullopt},
    {"no_ports", R"({"dns": "192.0.2.1"})", -EINVAL, std::nullopt},
    {"not_json", R"({"ports": [})", -EINVAL, std::nullopt},
    {"comment_in_json", "// old\n{\"ports\": []}", -EINVAL, std::nullopt},
};

class MigrateNetworkConfig : public StagingFiles,
                             public ::testing::WithParamInterface<migrate_case> {};

TEST_P(MigrateNetworkConfig, RewritesOnlyTheLegacyLayout) {
  const auto &c = GetParam();
  const std::string path = scratch_ + "/net.json";
  write_file(path, c.before);
  EXPECT_EQ(migrate_network_config(path), c.code);
  if (c.after) {
    // A migrated file is compared as a document, since its spacing and key order are free; a file
    // that was refused or already current is compared as text in the other branch.
    EXPECT_EQ(parse_json(read_file(path)), parse_json(*c.after));
  } else {
    EXPECT_EQ(read_file(path), c.before);
  }
  EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Linkcfg, MigrateNetworkConfig, ::testing::ValuesIn(kMigrateCases),
                         row_name());

TEST_F(StagingFiles, MigrateNetworkConfigKeepsTheFileMode) {
  const std::string path = scratch_ + "/net.json";
  write_file(path, R"({"ports": [{"name": "wan0", "ifname": "eth0"}]})");
  // 0600 differs from the usual 0644, so a new file put in place of the old one with a default
  // mode would be noticed. A file its owner had closed to others must not become readable through
  // migration.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(migrate_network_config(path), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StagingFiles, MigrateNetworkConfigOfAMissingOrEmptyPath) {
  EXPECT_EQ(migrate_network_config(scratch_ + "/absent.json"), -ENOENT);
  // An empty path is reported like a missing file; it does not stand for the default device
  // information file.
  EXPECT_EQ(migrate_network_config(""), -ENOENT);
}

// lanctl without a path migrates the staging root's device information file.
TEST_F(StagingFiles, LanctlMigratesTheDefaultDeviceInformationFile) {
  write_file(kDeviceInfo, R"({"ports": [{"name": "wan0", "ifname": "eth0"}]})");
  proc_result r = run_program(LANCTL_BIN, {"lanctl", "migrate_network_config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parse_json(read_file(kDeviceInfo)), parse_json(R"({"ports": {"wan0": {"ifname": "eth0"}}})"));
}

// ---- migrate_service_port_config and reset_service_port_config ----

struct service_port_case {
  const char *name;
  std::string legacy;
  int code;
  std::optional<std::string> json;  // the document made; nullopt: no service_port.json is made
};
void PrintTo(const service_port_case &c, std::ostream *os) { *os << c.name; }

const service_port_case kServicePortCases[] = {
    {"netmask",
     "# service port\nIFNAME=eth3\nIPADDR=\"192.168.10.1\"\nNETMASK=255.255.255.0\nVENDOR=x\n", 0,
     "{\n  \"ifname\" : \"eth3\",\n  \"ipaddr\" : \"192.168.10.1\",\n  \"prefix\" : 24\n}\n"},
    {"prefix", "IFNAME='mgmt0'\r\n  IPADDR = 10.1.2.3\r\nPREFIX=16\r\n", 0,
     R"({"ifname": "mgmt0", "ipaddr": "10.1.2.3", "prefix": 16})"},
    {"holey_netmask", "IFNAME=eth3\nIPADDR=192.168.10.1\nNETMASK=255.0.255.0\n", -EINVAL,
     std::nullopt},
    {"prefix_33", "IFNAME=eth3\nIPADDR=192.168.10.1\nPREFIX=33\n", -EINVAL, std::nullopt},
    {"no_address", "IFNAME=eth3\nNETMASK=255.255.255.0\n", -EINVAL, std::nullopt},
    {"v6_address", "IFNAME=eth3\nIPADDR=2001:db8::1\nPREFIX=24\n", -EINVAL, std::nullopt},
    {"bad_ifname", "IFNAME=../eth3\nIPADDR=192.168.10.1\nPREFIX=24\n", -EINVAL, std::nullopt},
    {"line_without_equals", "IFNAME=eth3\nIPADDR 192.168.10.1\nPREFIX=24\n", -EINVAL, std::nullopt},
};

class MigrateServicePort : public StagingFiles,
                           public ::testing::WithParamInterface<service_port_case> {};

TEST_P(MigrateServicePort, ConvertsTheLegacyFileAndKeepsIt) {
  const auto &c = GetParam();
  write_file(kLegacyServicePort, c.legacy);
  EXPECT_EQ(migrate_service_port_config(), c.code);
  // SetUp removed this file, so if it exists now the call made it; a refused legacy file must not
  // produce even an empty one.
  EXPECT_EQ(fs::exists(kServicePort), c.json.has_value());
  if (c.json) {
    EXPECT_EQ(parse_json(read_file(kServicePort)), parse_json(*c.json));
  }
  EXPECT_EQ(leftovers(kServicePort), std::vector<std::string>{});
  // The source has to survive success too, byte for byte: migration copies the settings and does
  // not move the file.
  EXPECT_EQ(read_file(kLegacyServicePort), c.legacy);
}

INSTANTIATE_TEST_SUITE_P(Linkcfg, MigrateServicePort, ::testing::ValuesIn(kServicePortCases),
                         row_name());

// Both files exist here with different settings. The result is 0 and not an error, so migration
// can be run again after it has succeeded, without undoing later changes to the current file.
TEST_F(StagingFiles, MigrateServicePortNeverOverwritesTheCurrentFile) {
  const std::string current = R"({"ifname": "eth9", "ipaddr": "10.0.0.1", "prefix": 8})";
  write_file(kServicePort, current);
  write_file(kLegacyServicePort, "IFNAME=eth3\nIPADDR=192.168.10.1\nPREFIX=24\n");
  EXPECT_EQ(migrate_service_port_config(), 0);
  EXPECT_EQ(read_file(kServicePort), current);
}

TEST_F(StagingFiles, MigrateServicePortWithoutAnyFile) {
  EXPECT_EQ(migrate_service_port_config(), -ENOENT);
  EXPECT_FALSE(fs::exists(kServicePort));
}

struct reset_case {
  const char *name;
  std::optional<std::string> defaults;
  int code;
  std::optional<std::string> json;  // the document after; nullopt: stays byte for byte
};
void PrintTo(const reset_case &c, std::ostream *os) { *os << c.name; }

// Differs from the defaults in every field, so a reset that took place can't be confused with one
// that was refused.
const char *const kCurrentServicePort = R"({"ifname": "eth9", "ipaddr": "10.0.0.1", "prefix": 8})";

// The defaults are checked field by field and not copied as they are: the extra comment key is
// dropped from the result, the number 33 is out of range, and "24" as text is refused although it
// could be converted.
const reset_case kResetCases[] = {
    {"defaults",
     R"({"ifname": "eth3", "ipaddr": "192.168.1.1", "prefix": 24, "comment": "factory"})", 0,
     R"({"ifname": "eth3", "ipaddr": "192.168.1.1", "prefix": 24})"},
    {"no_defaults", std::nullopt, -ENOENT, std::nullopt},
    {"prefix_out_of_range", R"({"ifname": "eth3", "ipaddr": "192.168.1.1", "prefix": 33})", -EINVAL,
     std::nullopt},
    {"prefix_as_text", R"({"ifname": "eth3", "ipaddr": "192.168.1.1", "prefix": "24"})", -EINVAL,
     std::nullopt},
    {"no_ifname", R"({"ipaddr": "192.168.1.1", "prefix": 24})", -EINVAL, std::nullopt},
    {"not_json", R"({"ifname": "eth3",)", -EINVAL, std::nullopt},
};

class ResetServicePort : public StagingFiles, public ::testing::WithParamInterface<reset_case> {};

TEST_P(ResetServicePort, ReplacesTheFileOnlyWithCheckedDefaults) {
  const auto &c = GetParam();
  if (c.defaults) write_file(kServicePortDefaults, *c.defaults);
  write_file(kServicePort, kCurrentServicePort);
  EXPECT_EQ(reset_service_port_config(), c.code);
  if (c.json) {
    EXPECT_EQ(parse_json(read_file(kServicePort)), parse_json(*c.json));
  } else {
    // A failed reset leaves the working settings in place, even when the defaults file is missing.
    EXPECT_EQ(read_file(kServicePort), kCurrentServicePort);
  }
}

INSTANTIATE_TEST_SUITE_P(Linkcfg, ResetServicePort, ::testing::ValuesIn(kResetCases), row_name());

// ---- Refusals made before the kernel is asked ----

TEST_F(StagingFiles, RefusesBadArgumentsWithoutAskingTheKernel) {
  EXPECT_EQ(add_vlanif(nullptr, 5), -EINVAL);
  EXPECT_EQ(add_vlanif("", 5), -EINVAL);
  EXPECT_EQ(add_vlanif("a/b", 5), -EINVAL);
  // Sixteen characters: an interface name on Linux has room for 15 and the terminating zero.
  EXPECT_EQ(add_vlanif("abcdefghijklmnop", 5), -EINVAL);
  // The base name alone is valid with 12 characters; the suffix ".100" makes it 16, one too many.
  // That is why the code differs from the bad names above.
  EXPECT_EQ(add_vlanif("abcdefghijkl", 100), -ENAMETOOLONG);  // "abcdefghijkl.100": 16 bytes
  EXPECT_EQ(del_vlanif(nullptr), -EINVAL);
  EXPECT_EQ(del_vlanif("bad name"), -EINVAL);
  EXPECT_EQ(setup_all_iface_by_config(0), -EINVAL);
  // Differs from the accepted 0x40000000u of the next test in the lowest bit alone, so one
  // unsupported bit is enough to refuse the whole value.
  EXPECT_EQ(setup_all_iface_by_config(0x40000001u), -EINVAL);
}

TEST_F(StagingFiles, OperationsOnTheDeviceInformationFileNeedIt) {
  // -ENOENT instead of -EINVAL shows that the argument passed its check and that the missing file
  // stopped the call.
  EXPECT_EQ(setup_all_iface_by_config(0x40000000u), -ENOENT);
  EXPECT_EQ(gen_hw_port(nullptr), -ENOENT);
  write_file(kDeviceInfo, R"({"ports": {"wan0": {"ifname": "eth0"}}})");
  // The list carries no count and ends at the null pointer. One unknown name refuses the request,
  // even though wan0 is in the file.
  const char *const unknown[] = {"wan0", "nosuchport", nullptr};
  EXPECT_EQ(gen_hw_port(unknown), -EINVAL);
}

// ---- what a run loads ----

// The libraries that the dynamic loader reports loading for one run of lanctl.
std::string loaded_by(const std::vector<std::string> &argv, const std::vector<env_var> &env = {}) {
  std::vector<env_var> with = env;
  // glibc's loader writes this trace to standard error, which is why the function returns err and
  // not the program's output.
  with.push_back({"LD_DEBUG", "files"});
  return run_program(LANCTL_BIN, argv, with).err;
}

TEST(Loading, ListingAndVlanRequestsLoadNeitherJsonNorTheBus) {
  for (const auto &argv : std::vector<std::vector<std::string>>{
           {"lanctl"}, {"lanctl", "add_vlanif", "nosuchif0", "5"}}) {
    const std::string loaded = loaded_by(argv);
    // Guards the checks below: with an empty trace, every "not found" would pass without proving
    // anything.
    EXPECT_NE(loaded.find("liblinkcfg.so.1"), std::string::npos) << loaded;
    for (const char *lib : {"libjsoncpp", "libctlbus", "libnl", "liblinkcfg-ops"})
      EXPECT_EQ(loaded.find(lib), std::string::npos) << argv.size() << " words: " << lib;
  }
  // The counterpart: a command that needs the operations module does show these names in the
  // trace, so their absence above means something.
  const std::string loaded = loaded_by({"lanctl", "bootup_dns"});
  for (const char *lib : {"liblinkcfg-ops", "libjsoncpp"})
    EXPECT_NE(loaded.find(lib), std::string::npos) << lib;
}

TEST_F(StagingFiles, WithoutItsOperationsModuleTheLibraryStillListsAndRefusesTheRest) {
  // The library alone in a folder of its own: the module it looks for beside itself is missing.
  const std::string lib_dir = scratch_ + "/lib";
  fs::create_directories(lib_dir);
  fs::copy_file(LINKCFG_LIB, lib_dir + "/liblinkcfg.so.1");
  // Makes the loader take the copy in lib_dir, so that "beside itself" means a folder without the
  // module.
  const std::vector<env_var> env = {{"LD_LIBRARY_PATH", lib_dir}};

  proc_result listing = run_program(LANCTL_BIN, {"lanctl"}, env);
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.out.find("Usage: lanctl [command]"), std::string::npos) << listing.out;
  // The name is checked in the library itself, before the module is needed, so the answer is still
  // -EINVAL and not -ELIBACC.
  EXPECT_EQ(run_program(LANCTL_BIN, {"lanctl", "add_vlanif", "a/b", "5"}, env).status,
            status_of(-EINVAL));

  // Valid input on purpose: the missing module is then the one reason left for bootup_dns to fail.
  write_file(kDeviceInfo, R"({"ports": {}, "dns": ["192.0.2.53"]})");
  proc_result dns = run_program(LANCTL_BIN, {"lanctl", "bootup_dns"}, env);
  EXPECT_EQ(dns.status, status_of(-ELIBACC));
  EXPECT_FALSE(fs::exists(kResolvConf));
  proc_result show = run_program(SBCTL_BIN, {"sbctl", "show"}, env);
  EXPECT_EQ(show.status, status_of(-ELIBACC));
  // Compares just the start of the output, up to the full path of the module; the text that
  // follows is left open.
  EXPECT_EQ(show.out.rfind("NC-SI request failed: cannot load " + lib_dir + "/liblinkcfg-ops.so.1", 0), 0u)
      << show.out;
}

}  // namespace
