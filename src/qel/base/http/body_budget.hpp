#pragma once

// Request bodies held in memory at once.
//
// A body is booked as it arrives, a little ahead of what has been read (each
// read adds at most what was booked ahead), never beyond the length it
// declared or the limit it is read within: a declared length costs nothing
// until its bytes come, and what is booked ahead grows with what has come, so
// a head that announces a megabyte and sends one byte holds a few kilobytes,
// not the megabyte. What a body books counts against its part of the whole,
// against the share of each caller it names in that part (its client
// address; for a body read past the ordinary limit, also the session or peer
// that limit was granted to), and, past the ordinary limit, against the part
// such bodies hold together, so that sessions cheap to make cannot take the
// room every small body needs.
//
// The whole has two parts: the one every body is booked in, and a reserve
// that only bookings opened for it use, so that clients filling the rest
// cannot hold back the relays. Each part gives one caller at most an eighth
// of it. Bodies whose caller was vouched for from their head (the mesh's
// peer calls over a session) may use the whole reserve; bodies anyone may
// send (the mesh's handshakes) only a quarter of it, one caller at most an
// eighth of that, so that however many addresses send them, the vouched
// bodies keep three quarters of the reserve.
//
// A booking that finds no room takes nothing more, and the body is refused.
// Everything a body booked is given back when its booking goes. A part being
// full is logged once, and once when its bodies are back under nine tenths
// of it.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::base::http {

// What part of the reserve a body may be read from.
enum class BodyReserve {
  kNone,
  kVouched,  // all of it: its caller was vouched for from the head
  kAnyone,   // the quarter kept for bodies anyone may send
};

struct BodyBudgetOptions {
  size_t capacity = size_t{256} << 20;  // bytes all bodies hold at once
  size_t perCaller = 0;                 // bytes the bodies naming one caller hold; 0: (capacity - reserved) / 8
  size_t granted = 0;                   // bytes the bodies read past the ordinary limit hold; 0: capacity / 2
  size_t reserved = 0;                  // bytes of the capacity only reserve bookings use; 0: none
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // What one body holds of the budget; gives it all back when destroyed.
  class Booking {
   public:
    Booking(const Booking&) = delete;
    Booking& operator=(const Booking&) = delete;
    ~Booking();

    // Grows what the body holds to `total` bytes (a smaller total keeps
    // what is held). False when its part, a caller's share or the granted
    // part has no room: nothing more is booked then.
    bool Reserve(size_t total);
    size_t booked() const { return booked_; }
    bool inReserve() const { return reserve_ != BodyReserve::kNone; }

   private:
    friend class BodyBudget;
    Booking(std::shared_ptr<BodyBudget> budget, std::vector<std::string> callers, bool granted, BodyReserve reserve)
        : budget_(std::move(budget)), callers_(std::move(callers)), granted_(granted), reserve_(reserve) {}

    std::shared_ptr<BodyBudget> budget_;
    std::vector<std::string> callers_;
    bool granted_;
    BodyReserve reserve_;
    size_t booked_ = 0;
  };

  static std::shared_ptr<BodyBudget> Create(BodyBudgetOptions options);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A booking of nothing yet for a body naming `callers` (empty names are
  // left out: such a body counts only against its part and, when `granted`,
  // the granted part), in the reserve when `reserve` says so (without a
  // reserve, in the open part).
  std::unique_ptr<Booking> Open(std::vector<std::string> callers, bool granted,
                                BodyReserve reserve = BodyReserve::kNone);

  size_t Booked() const;  // both parts
  size_t BookedFor(std::string_view caller) const;
  size_t BookedGranted() const;
  size_t BookedReserve() const;        // all of the reserve
  size_t BookedReserveAnyone() const;  // its quarter for bodies anyone may send
  const BodyBudgetOptions& options() const { return options_; }

 private:
  // One part of the whole: its bound, what is booked and by whom.
  struct Part {
    size_t bound = 0;
    size_t perCaller = 0;
    size_t booked = 0;
    std::unordered_map<std::string, size_t> byCaller;
    bool full = false;  // refused a booking; logged once until back under nine tenths
  };

  explicit BodyBudget(BodyBudgetOptions options);
  bool Take(const Booking& b, size_t bytes);
  void Give(const Booking& b, size_t bytes);
  // The parts a booking counts against, innermost first.
  std::array<Part*, 2> PartsOf(const Booking& b);
  void LogReached(const Part& part) const;
  void LogBackUnder(const Part& part, size_t left) const;

  BodyBudgetOptions options_;
  mutable std::mutex mu_;
  Part open_;     // every body's
  Part reserve_;  // the peer calls' and handshakes'
  Part anyone_;   // within the reserve: the handshakes'
  size_t bookedGranted_ = 0;
};

}  // namespace qel::base::http
