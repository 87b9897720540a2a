/*
 * Builds and caches the per-service models, and implements ModelDocument's parse on first use.
 * loadModel checks a process-wide cache under one mutex; on a miss it finds the service's compiled
 * tables, builds the model and stores it. build gives the paginator and waiter documents a pointer
 * into the embedded text map, plus the member to pick out. A document's get parses that text once,
 * checking an atomic flag first without and then with its mutex; assignment and setText reset the
 * state under the same mutex.
 */
#include "sdk/model.h"

#include <map>
#include <mutex>
#include <tuple>

#include "sdk/errors.h"
#include "sdk/model_tables.h"

namespace sdk {

// Defined in the generated models_data.cpp (see embed_models.cmake).
const std::map<std::string, std::string>& embeddedModels();

namespace {

// The paginator and waiter documents are a few kB each: the general parser reads them.
Json parseModelText(const std::string& text, const std::string& what) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // A bad file surfaces as sdk::Error naming it, e.g. "ec2.waiters.json".
    throw Error("Embedded model " + what + " does not parse: " + e.what());
  }
}

std::shared_ptr<const ServiceModel> build(const std::string& service,
                                          const detail::ModelTables& tables) {
  auto model = std::make_shared<ServiceModel>();
  model->name = service;
  model->tables = &tables;
  const auto& files = embeddedModels();
  for (auto [part, key, document] :
       {std::tuple{".paginators.json", "pagination", &model->paginators},
        std::tuple{".waiters.json", "waiters", &model->waiters}}) {
    // A service without such a file keeps the document's default empty object.
    if (auto it = files.find(service + part); it != files.end()) {
      document->setText(&it->second, service + part, key);
    }
  }
  return model;
}

}  // namespace

ModelDocument& ModelDocument::operator=(const ModelDocument& other) {
  // The other document's value is parsed if still pending, then stored through the Json overload,
  // which drops any pending text.
  if (this != &other) *this = Json(other.get());
  return *this;
}

ModelDocument& ModelDocument::operator=(Json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = std::move(value);
  text_ = nullptr;
  ready_.store(true, std::memory_order_release);
  return *this;
}

void ModelDocument::setText(const std::string* text, std::string what, std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = Json();
  text_ = text;
  what_ = std::move(what);
  key_ = std::move(key);
  ready_.store(false, std::memory_order_release);
}

const Json& ModelDocument::get() const {
  // Fast path: the release store that set the flag makes value_ visible here without the lock.
  if (ready_.load(std::memory_order_acquire)) return value_;
  std::lock_guard<std::mutex> lock(mutex_);
  // Rechecked under the lock so only the first arriving thread parses; the mutex orders this load.
  if (!ready_.load(std::memory_order_relaxed)) {
    Json value = parseModelText(*text_, what_);
    auto it = value.find(key_);
    // A file lacking the member, e.g. no "waiters" key, reads as an empty object.
    value_ = it == value.end() ? Json::object() : std::move(*it);
    ready_.store(true, std::memory_order_release);
  }
  return value_;
}

std::shared_ptr<const ServiceModel> loadModel(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ServiceModel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  // Later calls return the same shared model, so its parsed documents and plan are reused by every
  // caller.
  if (auto it = cache.find(service); it != cache.end()) return it->second;
  const detail::ModelTables* tables = detail::embeddedTables(service);
  if (!tables) throw Error("Unknown service " + service);
  auto model = build(service, *tables);
  cache.emplace(service, model);
  return model;
}

}  // namespace sdk
