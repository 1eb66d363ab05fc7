#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "trakelle/TrakelleLib.h"

namespace trakelle {

// The launches and events the host has asked for and not yet seen finish. A request
// counts until its completion has run or has been dropped unrun, so a request the client
// gives up on does not hold a flush for ever.
class TKSDKInFlight : public std::enable_shared_from_this<TKSDKInFlight> {
 public:
  // Counts one request from its making until it is used up by track() or dropped. Costs
  // no allocation, so a request can hold one while it waits in great numbers and take its
  // counting completion only when it moves on.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

    // The completion that does what `completion` does (nothing when it is empty) and counts
    // the request from here on. An empty ticket gives `completion` back as it is.
    TrakelleLib::Completion track(TrakelleLib::Completion completion) &&;

   private:
    friend class TKSDKInFlight;
    explicit Ticket(std::shared_ptr<TKSDKInFlight> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<TKSDKInFlight> owner_;
  };

  Ticket ticket();
  // A completion that does what `completion` does (nothing when it is empty) and counts
  // the request meanwhile.
  TrakelleLib::Completion track(TrakelleLib::Completion completion);
  std::size_t count() const;

 private:
  class Token;
  void finished();

  mutable std::mutex mutex_;
  std::size_t count_ = 0;
};

}  // namespace trakelle
