// The retry wrapper: calls an operation again when it throws one given exception type, at most
// `calls` times in all, pausing `delay` between two calls (through sdk::clock(), so tests never
// wait). After the last failed call its exception reaches the caller unchanged; an exception of
// any other type reaches the caller at once.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include "clock/clock.h"

namespace orvanta {

template <class Retried, class Fn>
auto withRetry(Fn fn, int calls, std::chrono::milliseconds delay) {
  return [fn = std::move(fn), calls, delay](auto&&... args) -> decltype(auto) {
    for (int call = 1;; ++call) {
      try {
        return fn(args...);
      } catch (const Retried&) {
        if (call >= calls) throw;
      }
      sdk::clock()->sleep(delay);
    }
  };
}

}  // namespace orvanta
