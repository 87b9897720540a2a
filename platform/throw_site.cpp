// Records, for each throw on a thread, the call stack of the throw (see throwSite in stop.h).
//
// This library defines __cxa_throw, the C++ runtime's entry for every `throw` expression: found
// ahead of the runtime's own, it notes the stack and hands over to the runtime's.
#include "platform/throw_site.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

namespace orvanta::detail {
namespace {

constexpr unsigned kKept = 8;

thread_local ThrowRecord tlsThrows[kKept] = {};
thread_local unsigned tlsNext = 0;

void record(const void* object) {
  ThrowRecord& slot = tlsThrows[tlsNext % kKept];
  ++tlsNext;
  slot.object = object;
  slot.count = ::backtrace(slot.frames, ThrowRecord::kFrames);
}

}  // namespace

const ThrowRecord* findThrow(const void* object) {
  for (unsigned back = 1; back <= kKept && back <= tlsNext; ++back) {
    const ThrowRecord& r = tlsThrows[(tlsNext - back) % kKept];
    if (r.object == object) return &r;
  }
  return nullptr;
}

}  // namespace orvanta::detail

// Defined with the runtime's own declaration (cxxabi.h), which the compiler reconciles with the
// one it knows by itself.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type,
                            void(_GLIBCXX_CDTOR_CALLABI* destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));
  static const Throw runtime = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (runtime == nullptr) std::abort();
  orvanta::detail::record(object);
  runtime(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
