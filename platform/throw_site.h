// Internal to platform: the call stacks noted at the last throws of this thread.
#pragma once

namespace orvanta::detail {

struct ThrowRecord {
  static constexpr int kFrames = 24;
  const void* object;  // the thrown object, as __cxa_throw received it
  void* frames[kFrames];
  int count;
};

// The newest record of a throw of `object` (the most derived object's address) on this thread,
// or null.
const ThrowRecord* findThrow(const void* object);

}  // namespace orvanta::detail
