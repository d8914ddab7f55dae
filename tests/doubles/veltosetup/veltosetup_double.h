// Test side of the WAN setup library double: the script that decides each call's result and the
// journal of the calls made.
//
// Script: a JSON object, from the file named by VELTO_SETUP_SCRIPT (read at the first call) or
// from veltosetup_double_load. Every member is optional; unknown members are refused. A CODE is an
// integer, or an array of integers used one per call (the last one repeats).
//   "objects": {IFNAME or "*": {            "*" serves every name not listed
//       "create", "start", "reset_bandwidth", "reload_nf_condition", "setup_dbg": CODE,
//       "slave": text,                      default: the name
//       "state": any JSON value,            default: {NAME: {"slave", "gateway", "bandwidth", "debug"}}
//       "throw": {OPERATION: message}}}     OPERATION: "create", "start", "get_dev", "get_slave",
//                                           "get_state", "reload_nf_condition", "reset_bandwidth",
//                                           "setup_dbg"; the call throws std::runtime_error(message)
//   "wan_info": {"result": CODE, "map": {KEY: any JSON value}, "throw": message,
//                "paths": {PATH: {"result": CODE, "map": {...}, "throw": message}}}
//                                           "paths" entries serve calls with exactly that path
//                "wait_ms": N, "wait_whole": bool   the answer comes N ms late; a signal ends the
//                                           wait with -1 ("... interrupted") unless wait_whole
//   "nexthop": {"result": CODE, "throw": message}
//   "rglink": {"result": CODE, "ports": {PORT: CODE}, "throw": message}
//   "log": {"time": text, "check_file_size": text}   fixed returns of get_cur_time/check_file_size
//   "journal": false                        records nothing (benchmarks)
// With no script every call succeeds, get_available_wan_info gives an empty map, get_cur_time a
// real time stamp and check_file_size "". The log stream writes for real: reopen_setup_logger
// opens the file, setup_log_write writes whole lines under a lock.
//
// Journal: one line per call, in call order, kept in memory and, when VELTO_SETUP_JOURNAL names a
// file, appended to it (opened once, one write per line). Texts are JSON-quoted, JSON values
// written compactly, #ID is the object's id (1, 2, ... in creation order):
//   Create_wm_obj("wan0","192.0.2.1",1000) = 0 #1      a failing create: = CODE, no id
//   #1.start() = 0          #1.get_dev() = "wan0"       #1.get_slave() = "eth0"
//   #1.get_state() = {...}  #1.reload_nf_condition() = 0
//   #1.reset_bandwidth(5000) = 0                        #1.setup_dbg(3) = 0
//   #1.~WmObj()
//   get_available_wan_info("",0) = 0 {MAP}              a failure: = CODE, no map
//   Start_nexthop_udp_test() = 0    Start_rglink_ping_test(500) = 0    Stop_nexthop_udp_test()
//   does_file_exist("/var/log/x") = true    reopen_setup_logger("/var/log/x")
//   setup_log_limit(1000)
// A call that throws is journaled as the call followed by: throws "message". The per-line log
// helpers (check_file_size, get_cur_time, setup_log_write) are not journaled.
#ifndef VELTOSETUP_DOUBLE_H
#define VELTOSETUP_DOUBLE_H

#include <veltosetup.h>

#include <string>
#include <thread>
#include <vector>

#pragma GCC visibility push(default)

// Replaces the script; throws std::invalid_argument when json is no valid script (the old one
// stays). After a load or a reset the VELTO_SETUP_SCRIPT file is no longer read.
void veltosetup_double_load(const std::string &json);
// Empty script, empty journal and object threads, object ids from 1 again, call sequences from
// their start.
void veltosetup_double_reset();
std::vector<std::string> veltosetup_double_journal();
// Ids of the objects created and not yet destroyed, in creation order.
std::vector<unsigned long> veltosetup_double_live();
// The thread of every object made and every object destroyed, in the order of those calls.
std::vector<std::thread::id> veltosetup_double_object_threads();

#pragma GCC visibility pop

#endif
