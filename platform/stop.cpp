#include "platform/stop.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/throw_site.h"

namespace orvanta {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

std::string typeName(const std::type_info& t) { return demangle(t.name()); }

std::string place(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + " in " +
         where.function_name();
}

// The bare name of the function at `where` ("createEc2" of "void probeyard::createEc2(...)"),
// which names the step a stop ended.
std::string stepName(const std::source_location& where) {
  std::string_view name = where.function_name();
  name = name.substr(0, name.find('('));
  if (const auto colons = name.rfind("::"); colons != std::string_view::npos) {
    name.remove_prefix(colons + 2);
  }
  if (const auto blank = name.rfind(' '); blank != std::string_view::npos) {
    name.remove_prefix(blank + 1);
  }
  return std::string(name);
}

void writeStderr(const std::string& text) {
  // One write, so that lines from several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string hex(std::uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Code of the C++ runtime itself (the throw helpers of libstdc++, the unwinder).
bool inRuntime(const char* file) {
  const std::string name = baseName(file);
  return name.rfind("libstdc++", 0) == 0 || name.rfind("libgcc_s", 0) == 0;
}

// The place of a code address in our own sources, from the debug information: the innermost
// of the functions inlined there whose source is not a system header (the standard library,
// nlohmann/json), as "<file>:<line> in <function>". Empty without debug information.
std::string sourcePlace(const void* pc) {
  static backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  if (state == nullptr) return "";
  std::string found;
  backtrace_pcinfo(
      state, reinterpret_cast<std::uintptr_t>(pc),
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        if (file == nullptr || std::strncmp(file, "/usr/", 5) == 0) return 0;
        *static_cast<std::string*>(data) = std::string(file) + ":" + std::to_string(line) +
                                           " in " + (function ? demangle(function) : "?");
        return 1;
      },
      [](void*, const char*, int) {}, &found);
  return found;
}

// "<file>+0x<offset>" of a code address (what addr2line takes), for code without debug
// information.
std::string modulePlace(const void* pc, const Dl_info& info) {
  return baseName(info.dli_fname) + "+" +
         hex(reinterpret_cast<std::uintptr_t>(pc) - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

}  // namespace

void stopWithStatus(int status, std::source_location where) { throw Stop(status, where); }

void printTrace(const std::exception& e, const std::string& message, std::source_location where) {
  const std::string site = throwSite(e);
  writeStderr("Traceback (" + (site.empty() ? place(where) : site) + "): " + typeName(typeid(e)) +
              ": " + message + "\n");
}

void printTrace(const std::exception& e, std::source_location where) {
  printTrace(e, e.what(), where);
}

void printTrace(std::exception_ptr e, std::source_location where) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    printTrace(ex, where);
  } catch (const Stop&) {
    throw;
  } catch (...) {
    writeStderr("Traceback (" + place(where) + "): unknown exception\n");
  }
}

std::string throwSite(const std::exception& e) {
  const detail::ThrowRecord* r = detail::findThrow(dynamic_cast<const void*>(&e));
  if (r == nullptr) return "";
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&detail::findThrow), &self) == 0) return "";
  std::string fallback;
  bool leading = true;  // the frames of the recording itself come first
  for (int i = 0; i < r->count; ++i) {
    // A return address: the call that threw is the byte before it.
    const void* pc = static_cast<const char*>(r->frames[i]) - 1;
    Dl_info info{};
    if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) continue;
    if (leading && info.dli_fbase == self.dli_fbase) continue;
    leading = false;
    if (inRuntime(info.dli_fname)) continue;
    const std::string place = sourcePlace(pc);
    if (!place.empty()) return place;
    if (fallback.empty()) fallback = modulePlace(pc, info);
  }
  return fallback;
}

void runWorker(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const Stop& stop) {
    if (stop.status() != 0) {
      writeStderr("Worker " + name + " stopped with status " + std::to_string(stop.status()) +
                  " at " + place(stop.where()) + "\n");
      RunOutcome::recordFailure(name + " stopped in " + stepName(stop.where()));
    }
  } catch (const std::exception& e) {
    const std::string site = throwSite(e);
    writeStderr("Worker " + name + " failed: " + typeName(typeid(e)) + ": " + e.what() +
                (site.empty() ? "" : " (thrown at " + site + ")") + "\n");
    RunOutcome::recordFailure(name + " failed: " + e.what());
  } catch (...) {
    writeStderr("Worker " + name + " failed: unknown exception\n");
    RunOutcome::recordFailure(name);
  }
}

void logClosingLines() {
  for (const std::string& failure : RunOutcome::unreported()) {
    toolshed::logger()->error("{}", "  **Error** " + failure);
  }
  toolshed::Common::flush();
}

int runMain(const std::function<int()>& body, std::source_location where) noexcept {
  // A reader that closes the output early (`| head`) must not end the run midway: a console
  // line that cannot reach it is dropped (the log file keeps it), and a failed write of a file
  // is an error like any other.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = body();
  } catch (const Stop& stop) {
    status = stop.status();
  } catch (const std::exception& e) {
    printTrace(e, where);
  } catch (...) {
    writeStderr("Traceback (" + place(where) + "): unknown exception\n");
  }
  // Whatever ended the run, the user learns from its last lines why it failed.
  logClosingLines();
  return status;
}

}  // namespace orvanta
