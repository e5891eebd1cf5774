#pragma once
// One budget for the bodies of all requests a server holds at once, so that
// memory stays bounded however many clients send large bodies together.
#include <cstddef>

namespace utils_web {

class BodyBudget {
 public:
  // The bytes one request holds; given back when it ends.
  class Lease {
   public:
    explicit Lease(BodyBudget& budget) : budget_(&budget) {}
    ~Lease() { budget_->used_ -= held_; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Holds `bytes` in all; false (holding what it held) when that would take
    // the budget over `total`.
    bool resize(std::size_t bytes, std::size_t total) {
      const std::size_t others = budget_->used_ - held_;
      if (bytes > held_ && (bytes > total || others > total - bytes)) return false;
      budget_->used_ = others + bytes;
      held_ = bytes;
      return true;
    }
    std::size_t held() const { return held_; }

   private:
    BodyBudget* budget_;
    std::size_t held_ = 0;
  };

  std::size_t used() const { return used_; }

 private:
  std::size_t used_ = 0;
};

}  // namespace utils_web
