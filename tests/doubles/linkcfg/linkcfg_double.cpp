// liblinkcfg double. Environment:
//   LINKCFG_DOUBLE_JOURNAL  file that gets one JSON array per call: the function's name, then its
//                           arguments as received (a response argument as it stood on entry)
//   LINKCFG_DOUBLE_SCRIPT   JSON object {"<function>": {"result": N, "response": "text"}}; a
//   function
//                           not named returns 0, and a response not named is left untouched
//   LINKCFG_DOUBLE_LOG      file that both loggers write to, one record per line:
//                           logger id, level, function signature, message, separated by tabs
#include <easylogging++.h>
#include <json/json.h>
#include <linkcfg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// Defines the storage that Easylogging++ needs, which must happen exactly once in a program.
INITIALIZE_EASYLOGGINGPP

std::string SEPARATE_LINE = "-- linkcfg double separator --";

namespace {

// Keeps a null pointer apart from an empty text in the journal: the first becomes null, the second
// "".
Json::Value text_or_null(const char *s) { return s ? Json::Value(s) : Json::Value(); }

void journal(const Json::Value &call) {
  const char *path = std::getenv("LINKCFG_DOUBLE_JOURNAL");
  if (!path) return;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // The file is opened for appending and closed again on every call, so a line is handed over by
  // the time the call returns and earlier lines are kept.
  std::ofstream out(path, std::ios::app);
  out << Json::writeString(builder, call) << "\n";
}

// A call of add_vlanif("eth0", 5) becomes ["add_vlanif","eth0",5].
Json::Value call_of(const char *name, std::initializer_list<Json::Value> args) {
  Json::Value call(Json::arrayValue);
  call.append(name);
  for (const auto &a : args) call.append(a);
  return call;
}

const Json::Value &script_entry(const char *name) {
  // The script is read at the first scripted call and kept for the life of the process; later
  // changes to the variable or the file have no effect.
  static const Json::Value script = [] {
    Json::Value doc(Json::objectValue);
    const char *path = std::getenv("LINKCFG_DOUBLE_SCRIPT");
    std::ifstream in(path ? path : "");
    // Without a file that can be opened the script stays an empty object, and every function
    // returns 0.
    if (in) {
      Json::CharReaderBuilder builder;
      std::string errors;
      if (!Json::parseFromStream(builder, in, &doc, &errors) || !doc.isObject()) {
        std::fprintf(stderr, "linkcfg double: bad script %s: %s\n", path, errors.c_str());
        // A malformed script ends the process, since falling back to the defaults would let a test
        // pass without its script.
        std::abort();
      }
    }
    return doc;
  }();
  // The result is returned by reference, so the fallback has to be static like the script itself.
  static const Json::Value none(Json::objectValue);
  return script.isMember(name) ? script[name] : none;
}

int scripted(const char *name, std::initializer_list<Json::Value> args) {
  // The call is journalled before the result is looked up, so it is on record even if a result
  // that is no integer makes asInt throw.
  journal(call_of(name, args));
  return script_entry(name).get("result", 0).asInt();
}

int scripted(const char *name, std::string &response, std::initializer_list<Json::Value> args) {
  // The response is copied into the call before the script can overwrite it; this is what keeps
  // its value on entry in the journal. It comes right after the name, ahead of the other
  // arguments.
  Json::Value call = call_of(name, {response});
  for (const auto &a : args) call.append(a);
  journal(call);
  const Json::Value &entry = script_entry(name);
  if (entry.isMember("response")) response = entry["response"].asString();
  return entry.get("result", 0).asInt();
}

}  // namespace

void INITIALIZE_LOG(const char *tag) {
  journal(call_of("INITIALIZE_LOG", {text_or_null(tag)}));
  const char *path = std::getenv("LINKCFG_DOUBLE_LOG");
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  conf.setGlobally(el::ConfigurationType::Format, "%logger\t%level\t%func\t%msg");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  // Without a path the records go nowhere, as standard output is switched off too.
  conf.setGlobally(el::ConfigurationType::ToFile, path ? "true" : "false");
  if (path) conf.setGlobally(el::ConfigurationType::Filename, path);
  el::Loggers::reconfigureLogger("default", conf);
  // Both loggers share one configuration and so one file, where the logger id at the start of a
  // line tells them apart.
  el::Loggers::reconfigureLogger("other", conf);
  // Flushing after each record lets a test read the log while the process still runs, or after it
  // was killed.
  el::Loggers::addFlag(el::LoggingFlag::ImmediateFlush);
}

int add_vlanif(const char *ifname, unsigned short vid) {
  return scripted("add_vlanif", {text_or_null(ifname), Json::Value(static_cast<unsigned>(vid))});
}

int del_vlanif(const char *ifname) { return scripted("del_vlanif", {text_or_null(ifname)}); }

int setup_all_iface_by_config(unsigned int request) {
  return scripted("setup_all_iface_by_config", {Json::Value(request)});
}

int bootup_dns() { return scripted("bootup_dns", {}); }
int migrate_service_port_config() { return scripted("migrate_service_port_config", {}); }
int reset_service_port_config() { return scripted("reset_service_port_config", {}); }

int gen_hw_port(const char *const *ports) {
  Json::Value words = ports ? Json::Value(Json::arrayValue) : Json::Value();
  // The list ends at a null pointer. The ports "a" and "b" are journalled as ["a","b"], a list
  // without ports as [], and a null list as null.
  for (const char *const *p = ports; p && *p; ++p) words.append(*p);
  return scripted("gen_hw_port", {words});
}

int migrate_network_config(std::string path) { return scripted("migrate_network_config", {path}); }

int get_ncsid_stat(std::string &response) { return scripted("get_ncsid_stat", response, {}); }

int reconfig_ncsid(std::string &response, std::string config_path) {
  return scripted("reconfig_ncsid", response, {config_path});
}

int remove_ncsi(std::string &response, std::string port_name) {
  return scripted("remove_ncsi", response, {port_name});
}

int update_ncsi_by_ifname(std::string &response, std::string interface_name,
                          std::string device_info_path) {
  // For a response "x", an interface "eth0" and a path "/p" the journal gets
  // ["update_ncsi_by_ifname","x","eth0","/p"].
  return scripted("update_ncsi_by_ifname", response, {interface_name, device_info_path});
}

int update_ncsi_by_portname(std::string &response, std::string port_name,
                            std::string device_info_path) {
  return scripted("update_ncsi_by_portname", response, {port_name, device_info_path});
}
