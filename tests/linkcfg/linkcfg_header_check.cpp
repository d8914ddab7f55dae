// linkcfg.h first and alone in its translation unit, with the signatures that its callers use.
#include <linkcfg.h>

#include <string>
#include <type_traits>

// Pins the interface of linkcfg.h at build time: a changed parameter, reference or return type
// stops compilation here, even where callers would still compile through an implicit conversion.
// Each function's address is compared as an exact type, so an added overload or noexcept fails as
// well. With the header included first, it must also bring in whatever its own declarations need.
// The operands of decltype are not evaluated, so these checks call nothing.
static_assert(std::is_same_v<decltype(&INITIALIZE_LOG), void (*)(const char *)>);
static_assert(std::is_same_v<decltype(SEPARATE_LINE), std::string>);
static_assert(std::is_same_v<decltype(&add_vlanif), int (*)(const char *, unsigned short)>);
static_assert(std::is_same_v<decltype(&del_vlanif), int (*)(const char *)>);
static_assert(std::is_same_v<decltype(&setup_all_iface_by_config), int (*)(unsigned int)>);
static_assert(std::is_same_v<decltype(&bootup_dns), int (*)()>);
static_assert(std::is_same_v<decltype(&migrate_service_port_config), int (*)()>);
static_assert(std::is_same_v<decltype(&reset_service_port_config), int (*)()>);
static_assert(std::is_same_v<decltype(&gen_hw_port), int (*)(const char *const *)>);
static_assert(std::is_same_v<decltype(&migrate_network_config), int (*)(std::string)>);
static_assert(std::is_same_v<decltype(&get_ncsid_stat), int (*)(std::string &)>);
static_assert(std::is_same_v<decltype(&reconfig_ncsid), int (*)(std::string &, std::string)>);
static_assert(std::is_same_v<decltype(&remove_ncsi), int (*)(std::string &, std::string)>);
static_assert(std::is_same_v<decltype(&update_ncsi_by_ifname),
                             int (*)(std::string &, std::string, std::string)>);
static_assert(std::is_same_v<decltype(&update_ncsi_by_portname),
                             int (*)(std::string &, std::string, std::string)>);
