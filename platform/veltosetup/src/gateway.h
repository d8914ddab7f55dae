// Gateway probing without the sockets: the settings of a port, the window of its latest probes
// and the verdict on its gateway, with hysteresis.
#ifndef VELTOSETUP_GATEWAY_H
#define VELTOSETUP_GATEWAY_H

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace veltosetup_detail {

using mono_clock = std::chrono::steady_clock;

struct probe_settings {
  unsigned interval_ms = 1000;  // one echo request per interval
  unsigned timeout_ms = 1000;   // unanswered this long: lost
  unsigned window = 10;         // probes that the statistics cover
  unsigned down_count = 3;      // lost in a row: offline
  unsigned up_count = 2;        // answered in a row: online
  unsigned max_loss_pct = 50;   // loss over the window above this: offline
};

// The "gateway_probe" member of a WAN port (null: none, all defaults). VS_OK, or VS_EFORMAT for
// a member that is no object or holds a value out of its range; out is then left alone.
int parse_probe_settings(const Json::Value *member, probe_settings &out);
Json::Value probe_settings_json(const probe_settings &s);

struct window_stats {
  unsigned judged = 0;  // probes of the window whose outcome is known
  unsigned lost = 0;
  unsigned answered = 0;
  double loss_pct = 0;  // lost of judged; 0 while nothing is judged
  double rtt_avg = 0, rtt_min = 0, rtt_max = 0, rtt_stddev = 0;  // ms, over the answered ones
};

// The latest probes, oldest first, at most `size` of them.
class probe_window {
 public:
  explicit probe_window(unsigned size) : size_(size ? size : 1) {}

  // Keeps the newest probes. Returns how many pending ones left with the oldest (lost, then).
  unsigned resize(unsigned size);
  // A probe just sent. Returns 1 when the oldest probe had to leave while still pending (lost).
  unsigned add(std::uint16_t seq, mono_clock::time_point sent);
  // A probe that could not be sent: in the window as lost at once. Same return as add.
  unsigned add_lost(std::uint16_t seq, mono_clock::time_point sent);
  // The reply to a pending probe: true and its round trip time; false for anything else
  // (unknown, late, a duplicate).
  bool answer(std::uint16_t seq, mono_clock::time_point at, double &rtt_ms);
  // Marks lost every pending probe sent before `sent_before`; returns how many.
  unsigned expire(mono_clock::time_point sent_before);
  // The send time of the oldest pending probe; false when none is pending.
  bool oldest_pending(mono_clock::time_point &sent) const;
  window_stats stats() const;
  unsigned size() const { return size_; }

 private:
  enum class outcome { pending, answered, lost };
  struct record {
    std::uint16_t seq;
    mono_clock::time_point sent;
    outcome result;
    double rtt_ms;
  };
  unsigned push(record r);

  unsigned size_;
  std::deque<record> records_;
};

enum class gateway_state { unknown, online, offline };
const char *gateway_state_name(gateway_state s);

// The verdict on a gateway. Offline after down_count probes lost in a row, or once the window has
// filled since the last change with a loss above max_loss_pct, or at once when the link goes;
// online after up_count answers in a row while the link is up. Unknown until the first verdict.
class gateway_judge {
 public:
  void reset(mono_clock::time_point now);
  // One probe's outcome, with the window's statistics after it. True when the state changed.
  bool judge(bool answered, const window_stats &w, const probe_settings &s,
             mono_clock::time_point now);
  // The link went (no carrier, interface absent): offline at once. True when the state changed.
  bool link_down(const std::string &why, mono_clock::time_point now);
  void link_up();

  gateway_state state() const { return state_; }
  const std::string &reason() const { return reason_; }
  mono_clock::time_point since() const { return since_; }
  // True until the first change: the first verdict is not news when it is "online".
  bool first_verdict() const { return changes_ == 1; }

 private:
  bool change(gateway_state to, std::string why, mono_clock::time_point now);

  gateway_state state_ = gateway_state::unknown;
  std::string reason_ = "no verdict yet";
  mono_clock::time_point since_{};
  bool link_up_ = true;
  unsigned answered_run_ = 0;
  unsigned lost_run_ = 0;
  unsigned judged_since_change_ = 0;
  unsigned changes_ = 0;
};

}  // namespace veltosetup_detail

#endif
