// Internal to odkrywanie (other modules use skan.hpp, zrodlo*.hpp, ewidencja.hpp, zyje.hpp).
// A fixed pool of worker threads for one batch of calls whose results are taken in input order.
// All calls are handed over at once; the workers take them in input order as they become free, so
// the first results are ready first and nobody waits for a call that has not started. Taking a
// result waits only for that call. When a taken call has thrown, the calls not started yet are
// dropped, the running ones are waited for, and the exception leaves wez(). Private to the
// discovery scan.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kolvarine::odkrywanie {

template <class R>
class PulaUporzadkowana {
 public:
  // Starts min(watki, n) threads that run zadanie(0) .. zadanie(n - 1). Throws (after stopping
  // the threads already started) when a thread cannot be started.
  PulaUporzadkowana(int watki, std::size_t n, std::function<R(std::size_t)> zadanie)
      : zadanie_(std::move(zadanie)), wyniki_(n), bledy_(n), gotowe_(n, 0) {
    std::size_t ile = std::min<std::size_t>(n, watki < 1 ? 1 : static_cast<std::size_t>(watki));
    watki_.reserve(ile);
    try {
      for (std::size_t i = 0; i < ile; ++i) {
        watki_.emplace_back([this] { pracuj(); });
      }
    } catch (...) {
      zakoncz();
      throw;
    }
  }

  PulaUporzadkowana(const PulaUporzadkowana&) = delete;
  PulaUporzadkowana& operator=(const PulaUporzadkowana&) = delete;

  ~PulaUporzadkowana() { zakoncz(); }

  // The result of call i; waits until it is there. Rethrows the call's exception after dropping
  // the unstarted calls and waiting for the running ones.
  R wez(std::size_t i) {
    std::unique_lock lock(mutex_);
    czekam_na_ = i;
    cv_.wait(lock, [&] { return gotowe_[i] != 0; });
    czekam_na_ = kNikt;
    if (bledy_[i]) {
      std::exception_ptr e = bledy_[i];
      lock.unlock();
      zakoncz();
      std::rethrow_exception(e);
    }
    R wynik = std::move(*wyniki_[i]);
    wyniki_[i].reset();
    return wynik;
  }

  // Drops the calls not started yet and waits for the running ones.
  void zakoncz() {
    stop_.store(true);
    for (std::thread& t : watki_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  static constexpr std::size_t kNikt = static_cast<std::size_t>(-1);

  void pracuj() {
    while (!stop_.load()) {
      std::size_t i = nastepny_.fetch_add(1);
      if (i >= wyniki_.size()) {
        return;
      }
      std::optional<R> wynik;
      std::exception_ptr blad;
      try {
        wynik.emplace(zadanie_(i));
      } catch (...) {
        blad = std::current_exception();
      }
      bool obudz;
      {
        std::lock_guard lock(mutex_);
        wyniki_[i] = std::move(wynik);
        bledy_[i] = blad;
        gotowe_[i] = 1;
        obudz = czekam_na_ == i;
      }
      if (obudz) {
        cv_.notify_one();
      }
    }
  }

  std::function<R(std::size_t)> zadanie_;
  std::vector<std::optional<R>> wyniki_;
  std::vector<std::exception_ptr> bledy_;
  std::vector<char> gotowe_;
  std::size_t czekam_na_ = kNikt;
  std::atomic<std::size_t> nastepny_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> watki_;
};

}  // namespace kolvarine::odkrywanie
