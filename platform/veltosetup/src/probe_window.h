// The probes of one target in flight and the window of its latest settled ones.
#ifndef VELTOSETUP_PROBE_WINDOW_H
#define VELTOSETUP_PROBE_WINDOW_H

#include <chrono>
#include <cstdint>
#include <vector>

namespace velto::setup {

using mono_clock = std::chrono::steady_clock;

struct window_stats {
  unsigned judged = 0;  // settled probes in the window: what loss and round trips cover
  unsigned lost = 0;
  unsigned answered = 0;
  double loss_pct = 0;  // lost of judged; 0 while nothing is judged
  double rtt_avg = 0, rtt_min = 0, rtt_max = 0, rtt_stddev = 0;  // ms, over the answered ones
  // Mean absolute difference of consecutive round trips (answered probes in send order), ms;
  // 0 while fewer than two were answered.
  double jitter = 0;
};

// The probes in flight, in the order they were sent, and the window of the latest settled ones.
// A probe is settled by its reply or its loss; it joins the window, and is handed to the verdict,
// only once every probe sent before it is settled too, so that both see the probes in send order.
class probe_window {
 public:
  // Takes its room at once, beside the port's other state, rather than at its first probes.
  explicit probe_window(unsigned size) : size_(size ? size : 1) {
    flight_.reserve(kFlightRoom);
    settled_.reserve(size_);
  }

  // Keeps the newest settled probes of the window.
  void resize(unsigned size);
  // A probe just sent; wall_ns: its send time on the real-time clock that kernel receive time
  // stamps use (0: not known).
  void add(std::uint16_t seq, mono_clock::time_point sent, std::int64_t wall_ns = 0);
  // A probe that could not be sent: settled as lost at once.
  void add_lost(std::uint16_t seq, mono_clock::time_point sent);
  // The reply to a probe in flight, with its round trip time: true when that probe was waiting
  // for it; false for anything else (unknown, already lost, a duplicate).
  bool answer(std::uint16_t seq, double rtt_ms);
  // Settles as lost a probe in flight (its reply came too late); false when none waited.
  bool lose(std::uint16_t seq);
  // Settles as lost every probe in flight sent before `sent_before`; returns how many.
  unsigned expire(mono_clock::time_point sent_before);
  // Moves the oldest probe in flight into the window when it is settled: true and its outcome.
  bool next_settled(bool &answered);
  // The send times of a probe in flight; false when there is none.
  bool sent_at(std::uint16_t seq, mono_clock::time_point &sent, std::int64_t &wall_ns) const;
  // The send time of the oldest unsettled probe; false when none waits.
  bool oldest_pending(mono_clock::time_point &sent) const;
  window_stats stats() const;
  unsigned size() const { return size_; }

 private:
  enum class outcome : std::uint8_t { pending, answered, lost };
  struct record {
    mono_clock::time_point sent;
    std::int64_t wall_ns;
    double rtt_ms;
    std::uint16_t seq;
    outcome result;
  };
  record *in_flight(std::uint16_t seq);
  // Of a settled probe only its round trip is kept, kLost for a lost one: the window is what
  // every monitored port holds most of.
  static constexpr double kLost = -1;
  static constexpr std::size_t kFlightRoom = 2;  // a probe and the one sent before its reply
  template <typename F>
  void each_settled(F &&f) const;  // oldest first

  unsigned size_;
  std::vector<record> flight_;   // sent, not yet in the window; oldest first; a handful
  std::vector<double> settled_;  // the window: a ring of at most size_, its oldest at head_
  std::size_t head_ = 0;
};

}  // namespace velto::setup

#endif
