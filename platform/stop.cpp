#include "platform/stop.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/common.h"
#include "platform/run_outcome.h"

namespace orvanta {
namespace {

thread_local bool tlsInWorker = false;

std::string typeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : t.name();
}

std::string place(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + " in " +
         where.function_name();
}

void writeStderr(const std::string& text) {
  // One write, so that lines from several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void stopWithStatus(int status, std::source_location where) {
  if (tlsInWorker) throw WorkerStop(status, where);
  toolshed::Common::flush();
  std::exit(status);
}

bool inWorker() { return tlsInWorker; }

void printTrace(const std::exception& e, std::source_location where) {
  writeStderr("Traceback (" + place(where) + "): " + typeName(typeid(e)) + ": " + e.what() + "\n");
}

void printTrace(std::exception_ptr e, std::source_location where) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    printTrace(ex, where);
  } catch (...) {
    writeStderr("Traceback (" + place(where) + "): unknown exception\n");
  }
}

void runWorker(const std::string& name, const std::function<void()>& body) noexcept {
  tlsInWorker = true;
  try {
    body();
  } catch (const WorkerStop& stop) {
    if (stop.status() != 0) {
      writeStderr("Worker " + name + " stopped with status " + std::to_string(stop.status()) +
                  " at " + place(stop.where()) + "\n");
      RunOutcome::recordFailure(name);
    }
  } catch (const std::exception& e) {
    writeStderr("Worker " + name + " failed: " + typeName(typeid(e)) + ": " + e.what() + "\n");
    RunOutcome::recordFailure(name);
  } catch (...) {
    writeStderr("Worker " + name + " failed: unknown exception\n");
    RunOutcome::recordFailure(name);
  }
  tlsInWorker = false;
}

}  // namespace orvanta
