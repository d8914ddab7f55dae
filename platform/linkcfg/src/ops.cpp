// The library's side of the operations module: loads it on first use and forwards each call.
#include "ops.h"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "linkcfg.h"
#include "log.h"

namespace {

const linkcfg_ops *table = nullptr;
std::string load_error;

void load_module() {
  // The module stands beside the library, wherever the library was loaded from.
  Dl_info self;
  std::string path = LINKCFG_OPS_MODULE;
  if (dladdr(reinterpret_cast<void *>(&load_module), &self) && self.dli_fname) {
    const std::string lib = self.dli_fname;
    const auto slash = lib.rfind('/');
    if (slash != std::string::npos) path = lib.substr(0, slash + 1) + LINKCFG_OPS_MODULE;
  }
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char *why = dlerror();
    load_error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return;
  }
  auto get = reinterpret_cast<const linkcfg_ops *(*)()>(dlsym(module, LINKCFG_OPS_TABLE));
  if (!get) {
    load_error = path + " has no " LINKCFG_OPS_TABLE;
    return;
  }
  table = get();  // the module stays loaded for the life of the process
}

// The table, or null once the module could not be loaded (logged at each call that needed it).
const linkcfg_ops *ops(const char *caller) {
  static std::once_flag once;
  std::call_once(once, load_module);
  if (!table) LINKCFG_REPORT(-ELIBACC, std::string(caller) + ": " + load_error);
  return table;
}

// Response text of an NC-SI request that could not be made.
int ncsi_unavailable(std::string &response) {
  response = "NC-SI request failed: " + load_error;
  return -ELIBACC;
}

// Runs the module's operation, or fails as the module could not be loaded.
template <typename Operation, typename... Args>
int forward(const char *caller, Operation linkcfg_ops::*operation, Args &&...args) {
  const linkcfg_ops *t = ops(caller);
  return t ? (t->*operation)(std::forward<Args>(args)...) : -ELIBACC;
}

// The same for an NC-SI request, whose response text then says why it could not be made.
template <typename Operation, typename... Args>
int forward_ncsi(const char *caller, Operation linkcfg_ops::*operation, std::string &response,
                 Args &&...args) {
  const linkcfg_ops *t = ops(caller);
  return t ? (t->*operation)(response, std::forward<Args>(args)...) : ncsi_unavailable(response);
}

}  // namespace

int setup_all_iface_by_config(unsigned int request) {
  return forward(__func__, &linkcfg_ops::setup_all_iface_by_config, request);
}

int bootup_dns() { return forward(__func__, &linkcfg_ops::bootup_dns); }

int migrate_service_port_config() {
  return forward(__func__, &linkcfg_ops::migrate_service_port_config);
}

int reset_service_port_config() {
  return forward(__func__, &linkcfg_ops::reset_service_port_config);
}

int gen_hw_port(const char *const *ports) {
  return forward(__func__, &linkcfg_ops::gen_hw_port, ports);
}

int migrate_network_config(std::string path) {
  return forward(__func__, &linkcfg_ops::migrate_network_config, std::move(path));
}

int get_ncsid_stat(std::string &response) {
  return forward_ncsi(__func__, &linkcfg_ops::get_ncsid_stat, response);
}

int reconfig_ncsid(std::string &response, std::string config_path) {
  return forward_ncsi(__func__, &linkcfg_ops::reconfig_ncsid, response, std::move(config_path));
}

int remove_ncsi(std::string &response, std::string port_name) {
  return forward_ncsi(__func__, &linkcfg_ops::remove_ncsi, response, std::move(port_name));
}

int update_ncsi_by_ifname(std::string &response, std::string interface_name,
                          std::string device_info_path) {
  return forward_ncsi(__func__, &linkcfg_ops::update_ncsi_by_ifname, response,
                      std::move(interface_name), std::move(device_info_path));
}

int update_ncsi_by_portname(std::string &response, std::string port_name,
                            std::string device_info_path) {
  return forward_ncsi(__func__, &linkcfg_ops::update_ncsi_by_portname, response,
                      std::move(port_name), std::move(device_info_path));
}
