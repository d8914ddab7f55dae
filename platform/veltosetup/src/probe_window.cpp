/*
 * Keeps probes in two stages: a short list of those in flight, and a ring of round trips from
 * which the statistics are computed. Replies, losses and timeouts only mark a probe where it
 * stands in the list; next_settled then moves marked probes from the front, one a call, so a
 * caller repeats it until it returns false. A pending probe at the front holds back the settled
 * ones behind it.
 */
#include "probe_window.h"

#include <algorithm>
#include <cmath>

namespace velto::setup {

void probe_window::add(std::uint16_t seq, mono_clock::time_point sent, std::int64_t wall_ns) {
  flight_.push_back({sent, wall_ns, 0, seq, outcome::pending});
}

void probe_window::add_lost(std::uint16_t seq, mono_clock::time_point sent) {
  flight_.push_back({sent, 0, 0, seq, outcome::lost});
}

template <typename F>
void probe_window::each_settled(F &&f) const {
  for (std::size_t i = 0; i < settled_.size(); ++i) f(settled_[(head_ + i) % settled_.size()]);
}

// Shrinking from 20 settled probes to 5 skips the oldest 15. The rest are copied oldest first, so
// head_ starts again at 0; growing drops none.
void probe_window::resize(unsigned size) {
  size_ = size ? size : 1;
  std::vector<double> kept;
  kept.reserve(size_);
  const std::size_t drop = settled_.size() > size_ ? settled_.size() - size_ : 0;
  std::size_t i = 0;
  each_settled([&](double r) {
    if (i++ >= drop) kept.push_back(r);
  });
  settled_ = std::move(kept);
  head_ = 0;
}

// In flight are at most timeout / interval + 1 probes, a handful as a rule.
probe_window::record *probe_window::in_flight(std::uint16_t seq) {
  for (auto &r : flight_)
    if (r.seq == seq) return &r;
  return nullptr;
}

bool probe_window::answer(std::uint16_t seq, double rtt_ms) {
  record *r = in_flight(seq);
  if (!r || r->result != outcome::pending) return false;
  r->result = outcome::answered;
  // A time of -1 would read as kLost, the mark of a lost probe, so negative times are raised to 0.
  r->rtt_ms = rtt_ms < 0 ? 0 : rtt_ms;
  return true;
}

bool probe_window::lose(std::uint16_t seq) {
  record *r = in_flight(seq);
  if (!r || r->result != outcome::pending) return false;
  r->result = outcome::lost;
  return true;
}

unsigned probe_window::expire(mono_clock::time_point sent_before) {
  unsigned lost = 0;
  for (auto &r : flight_)
    if (r.result == outcome::pending && r.sent < sent_before) {
      r.result = outcome::lost;
      ++lost;
    }
  return lost;
}

bool probe_window::next_settled(bool &answered) {
  if (flight_.empty() || flight_.front().result == outcome::pending) return false;
  answered = flight_.front().result == outcome::answered;
  const double settled = answered ? flight_.front().rtt_ms : kLost;
  flight_.erase(flight_.begin());
  if (settled_.size() < size_) {
    // Grows to the window in order (head_ stays 0), then turns: the oldest gives way to the
    // newest.
    if (settled_.capacity() < size_) settled_.reserve(size_);
    settled_.push_back(settled);
  } else {
    // With size 3 and head_ 2, the newest overwrites slot 2 and head_ wraps to 0, where the oldest
    // now is.
    settled_[head_] = settled;
    head_ = (head_ + 1) % settled_.size();
  }
  return true;
}

bool probe_window::sent_at(std::uint16_t seq, mono_clock::time_point &sent,
                           std::int64_t &wall_ns) const {
  for (const auto &r : flight_)
    if (r.seq == seq) {
      sent = r.sent;
      wall_ns = r.wall_ns;
      return true;
    }
  return false;
}

bool probe_window::oldest_pending(mono_clock::time_point &sent) const {
  for (const auto &r : flight_)
    if (r.result == outcome::pending) {
      sent = r.sent;
      return true;
    }
  return false;
}

window_stats probe_window::stats() const {
  window_stats w;
  double sum = 0, squares = 0, steps = 0, previous = 0;
  each_settled([&](double rtt_ms) {
    ++w.judged;
    if (rtt_ms == kLost) {
      ++w.lost;
      return;
    }
    w.rtt_min = w.answered ? std::min(w.rtt_min, rtt_ms) : rtt_ms;
    w.rtt_max = w.answered ? std::max(w.rtt_max, rtt_ms) : rtt_ms;
    // A loss does not break the chain: 10 ms, lost, 14 ms, 11 ms give steps of 4 and 3, so a
    // jitter of 7 / 2 = 3.5 ms.
    if (w.answered) steps += std::fabs(rtt_ms - previous);
    previous = rtt_ms;
    ++w.answered;
    sum += rtt_ms;
    squares += rtt_ms * rtt_ms;
  });
  if (w.judged) w.loss_pct = 100.0 * w.lost / w.judged;
  if (w.answered) {
    w.rtt_avg = sum / w.answered;
    // Rounding can bring the difference just under 0 when the round trips are nearly equal;
    // without the max, sqrt would give NaN.
    w.rtt_stddev = std::sqrt(std::max(0.0, squares / w.answered - w.rtt_avg * w.rtt_avg));
  }
  if (w.answered > 1) w.jitter = steps / (w.answered - 1);
  return w;
}

}  // namespace velto::setup
