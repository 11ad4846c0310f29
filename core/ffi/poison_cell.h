// Lock-guarded cells for the runtime's shared state. A cell remembers that an
// internal failure (an exception) escaped while its lock was held: it is then
// "poisoned" for good, and every later holder learns so and decides what that
// means for its operation (refuse with a code, treat as empty, skip, or fail).
// The value is still reachable through a poisoned guard; nothing ever clears
// the mark, as a half-done update may have left the value inconsistent.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tervin::ffi {

template <typename T>
class PoisonCell {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : cell_(std::exchange(o.cell_, nullptr)), unwinding_(o.unwinding_), was_poisoned_(o.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!cell_) return;
      if (std::uncaught_exceptions() > unwinding_) cell_->poisoned_ = true;
      cell_->mu_.unlock();
    }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return cell_->value_; }
    T* operator->() { return &cell_->value_; }

   private:
    friend class PoisonCell;
    explicit Guard(PoisonCell* cell)
        : cell_(cell), unwinding_(std::uncaught_exceptions()), was_poisoned_(cell->poisoned_) {}
    PoisonCell* cell_;
    int unwinding_;
    bool was_poisoned_;
  };

  PoisonCell() = default;
  explicit PoisonCell(T value) : value_(std::move(value)) {}
  PoisonCell(const PoisonCell&) = delete;
  PoisonCell& operator=(const PoisonCell&) = delete;

  Guard lock() {
    mu_.lock();
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

  // Marks the cell as if a holder had failed; for tests of the poisoned paths.
  void poison_for_testing() {
    std::lock_guard lk(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;
};

// The reader-writer form: many readers or one writer. A failure under either
// kind of hold poisons the cell.
template <typename T>
class PoisonRwCell {
 public:
  template <bool Exclusive>
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : cell_(std::exchange(o.cell_, nullptr)), unwinding_(o.unwinding_), was_poisoned_(o.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!cell_) return;
      if (std::uncaught_exceptions() > unwinding_) cell_->poisoned_.store(true);
      if constexpr (Exclusive) cell_->mu_.unlock();
      else cell_->mu_.unlock_shared();
    }
    bool poisoned() const { return was_poisoned_; }
    auto& operator*() {
      if constexpr (Exclusive) return cell_->value_;
      else return static_cast<const T&>(cell_->value_);
    }
    auto* operator->() { return &**this; }

   private:
    friend class PoisonRwCell;
    explicit Guard(PoisonRwCell* cell)
        : cell_(cell), unwinding_(std::uncaught_exceptions()), was_poisoned_(cell->poisoned_.load()) {}
    PoisonRwCell* cell_;
    int unwinding_;
    bool was_poisoned_;
  };

  PoisonRwCell() = default;
  explicit PoisonRwCell(T value) : value_(std::move(value)) {}
  PoisonRwCell(const PoisonRwCell&) = delete;
  PoisonRwCell& operator=(const PoisonRwCell&) = delete;

  Guard<false> read() {
    mu_.lock_shared();
    return Guard<false>(this);
  }
  Guard<true> write() {
    mu_.lock();
    return Guard<true>(this);
  }
  void poison_for_testing() { poisoned_.store(true); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tervin::ffi
