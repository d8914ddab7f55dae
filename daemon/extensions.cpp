// The optional features of the bus and WAN setup libraries, looked up by name at start-up.
#include "extensions.h"

#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "wan_events.h"
#include "wmd_log.h"

namespace velto::wmd {

namespace {

// The WAN setup library's names are C++ ones, so they are looked up as the compiler mangles the
// header's declarations, except the condition walks, which are C ones; a name spelt wrong here
// only turns its feature off, and the tests on the full library see every feature on.
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define WMD_STRING_RET "B5cxx11"
#define WMD_STRING_REF "RKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
#else
#define WMD_STRING_RET ""
#define WMD_STRING_REF "RKSs"
#endif
constexpr const char kSetChangeReceiver[] =
    "_Z22set_wm_change_receiverPFvRK15wm_state_changePvES2_";
constexpr const char kStopRglinkTests[] = "_Z22Stop_rglink_ping_testsv";
constexpr const char kStopHooks[] = "_Z14Stop_wan_hooksv";
constexpr const char kWanInfoError[] = "_Z18get_wan_info_error" WMD_STRING_RET "v";
constexpr const char kLogWrite[] = "_Z15setup_log_write" WMD_STRING_REF;

// The library already linked under this name, so that each name is looked up in the library it
// belongs to; the process's whole scope when it is linked otherwise (statically, in tests).
void *linked_library(const char *soname) {
  void *handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  return handle != nullptr ? handle : RTLD_DEFAULT;
}

template <typename F>
void look_up(F &slot, void *library, const char *symbol) {
  slot = reinterpret_cast<F>(dlsym(library, symbol));
}

wmd_extensions resolve() {
  wmd_extensions ext;
  void *bus = linked_library("libctlbus.so.1");
  void *setup = linked_library("libveltosetup.so.1");
  look_up(ext.publish, bus, "cbus_publish");
  look_up(ext.set_serving, bus, "cbus_set_serving_cb");
  look_up(ext.set_change_receiver, setup, kSetChangeReceiver);
  look_up(ext.stop_rglink_tests, setup, kStopRglinkTests);
  look_up(ext.stop_hooks, setup, kStopHooks);
  look_up(ext.wan_info_error, setup, kWanInfoError);
  look_up(ext.log_write, setup, kLogWrite);
  look_up(ext.walk_begin, setup, "wm_condition_walk_begin");
  look_up(ext.walk_end, setup, "wm_condition_walk_end");
  return ext;
}

// "the bus library has no cbus_publish", for each name missing, joined by " and "; empty when none.
std::string missing(std::initializer_list<std::pair<bool, const char *>> names) {
  std::string out;
  for (const auto &name : names) {
    if (name.first) continue;
    if (!out.empty()) out += " and ";
    out += name.second;
  }
  return out;
}

void report(const char *feature, const std::string &why) {
  if (!why.empty()) log_debug(feature, " off: ", why);
}

}  // namespace

const wmd_extensions &extensions() {
  static const wmd_extensions ext = resolve();
  return ext;
}

void report_extensions() {
  const wmd_extensions &ext = extensions();
  report("events", missing({{ext.publish != nullptr, "the bus library has no cbus_publish"},
                            {ext.set_change_receiver != nullptr,
                             "the WAN setup library has no set_wm_change_receiver"}}));
  report("readiness once serving",
         missing({{ext.set_serving != nullptr, "the bus library has no cbus_set_serving_cb"}}));
  report("hook stop at shutdown",
         missing({{ext.stop_hooks != nullptr, "the WAN setup library has no Stop_wan_hooks"}}));
  report("regional-link test stop at shutdown",
         missing({{ext.stop_rglink_tests != nullptr,
                   "the WAN setup library has no Stop_rglink_ping_tests"}}));
  report("device information reasons",
         missing(
             {{ext.wan_info_error != nullptr, "the WAN setup library has no get_wan_info_error"}}));
  report("shared log lock",
         missing({{ext.log_write != nullptr, "the WAN setup library has no setup_log_write"}}));
  report(
      "condition walks",
      missing({{ext.walk_begin != nullptr, "the WAN setup library has no wm_condition_walk_begin"},
               {ext.walk_end != nullptr, "the WAN setup library has no wm_condition_walk_end"}}));
}

void start_wan_events(cbus_service *svc) {
  if (extensions().events()) extensions().set_change_receiver(publish_wan_change, svc);
}

void stop_wan_events() {
  if (extensions().events()) extensions().set_change_receiver(nullptr, nullptr);
}

void stop_extension_tests() {
  if (extensions().stop_rglink_tests != nullptr) extensions().stop_rglink_tests();
}

void stop_extension_hooks() {
  if (extensions().stop_hooks != nullptr) extensions().stop_hooks();
}

condition_walk::condition_walk() : on_(extensions().walks()) {
  if (on_) extensions().walk_begin();
}

condition_walk::~condition_walk() {
  if (on_) extensions().walk_end();
}

}  // namespace velto::wmd
