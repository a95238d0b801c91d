// Hands the heap's free memory back to the system once the exporter has been idle for a moment.
// A scrape leaves megabytes of freed memory in the allocator's arenas (more after a large OSD
// answer); trimming after every scrape would make the next one fault all of it back in, so the
// trim waits until no scrape has run for `delay`, a timer re-armed by each scrape.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kelvo::app {

// Sets the allocator up for scrapes, once at start-up, before any thread starts: one arena for
// all threads (a second one keeps its own freed memory and raises the peak), and no automatic
// trimming or mmap of large blocks during a scrape, which would make the next scrape fault
// the same memory back in; the idle trim gives it back instead. Blocks of 32 MiB and more, such
// as a hostile OSD answer, still get their own mapping and go back when freed.
void tuneHeapForScrapes();

class IdleTrimmer : public std::enable_shared_from_this<IdleTrimmer> {
 public:
  using Trim = std::function<void()>;

  // `trim` runs on `executor` after `delay` without work; by default it trims the heap.
  static std::shared_ptr<IdleTrimmer> make(boost::asio::any_io_executor executor,
                                           std::chrono::steady_clock::duration delay,
                                           Trim trim = trimHeap);

  // Work during which no trim runs, such as one scrape; its end re-arms the timer.
  class Busy {
   public:
    Busy() = default;
    explicit Busy(std::shared_ptr<IdleTrimmer> t);
    Busy(Busy&& other) noexcept = default;
    Busy& operator=(Busy&& other) noexcept;
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy();

   private:
    std::shared_ptr<IdleTrimmer> trimmer_;
  };
  Busy busy() { return Busy(shared_from_this()); }

  // Re-arms the timer without holding it off, e.g. after freeing something large.
  void touch();

  // How many times the trim has run.
  uint64_t trims() const;

  // Returns the free memory of every malloc arena to the system.
  static void trimHeap();

  IdleTrimmer(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration delay,
              Trim trim);

 private:
  void enter();
  void leave();
  void armLocked();

  mutable std::mutex mutex_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration delay_;
  Trim trim_;
  int busy_ = 0;
  uint64_t generation_ = 0;  // bumped by every change, so that a stale expiry does nothing
  uint64_t trims_ = 0;
};

}  // namespace kelvo::app
