/*
 * Delays a heap trim until no scrape has run for a set time. Each Busy token raises a count and
 * bumps a generation while it lives, and releasing it or calling touch() re-arms one steady timer.
 * A timer expiry trims only if no token is held and the generation it captured is still current.
 * enter() also cancels any pending wait, and all state, the timer included, is changed under one
 * mutex.
 */
#include "app/idle_trim.h"

#include <malloc.h>

#include <utility>

namespace kelvo::app {

std::shared_ptr<IdleTrimmer> IdleTrimmer::make(boost::asio::any_io_executor executor,
                                               std::chrono::steady_clock::duration delay,
                                               Trim trim) {
  return std::make_shared<IdleTrimmer>(std::move(executor), delay, std::move(trim));
}

IdleTrimmer::IdleTrimmer(boost::asio::any_io_executor executor,
                         std::chrono::steady_clock::duration delay, Trim trim)
    : timer_(std::move(executor)), delay_(delay), trim_(std::move(trim)) {}

void tuneHeapForScrapes() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void IdleTrimmer::trimHeap() { ::malloc_trim(0); }

IdleTrimmer::Busy::Busy(std::shared_ptr<IdleTrimmer> t) : trimmer_(std::move(t)) {
  if (trimmer_) trimmer_->enter();
}

// Moving into a live Busy first releases the work it held, so the busy count stays equal to the
// number of live tokens; the self-check keeps a self-move from leaving while still holding the
// trimmer.
IdleTrimmer::Busy& IdleTrimmer::Busy::operator=(Busy&& other) noexcept {
  if (this != &other) {
    if (trimmer_) trimmer_->leave();
    trimmer_ = std::move(other.trimmer_);
  }
  return *this;
}

IdleTrimmer::Busy::~Busy() {
  if (trimmer_) trimmer_->leave();
}

void IdleTrimmer::enter() {
  std::lock_guard lock(mutex_);
  ++busy_;
  ++generation_;
  timer_.cancel();
}

void IdleTrimmer::leave() {
  std::lock_guard lock(mutex_);
  --busy_;
  armLocked();
}

void IdleTrimmer::touch() {
  std::lock_guard lock(mutex_);
  armLocked();
}

uint64_t IdleTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

// The timer is only touched under the mutex: I/O threads end scrapes concurrently.
void IdleTrimmer::armLocked() {
  // The generation is bumped even while busy, so a wait already queued, such as one whose expiry
  // raced the cancel in enter(), finds a newer generation and does nothing.
  const uint64_t armed = ++generation_;
  if (busy_ > 0) return;
  timer_.expires_after(delay_);
  timer_.async_wait([self = shared_from_this(), armed](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->generation_ != armed || self->busy_ > 0) return;
      ++self->trims_;
    }
    // Outside the lock: a scrape starting meanwhile need not wait for the trim.
    self->trim_();
  });
}

}  // namespace kelvo::app
