#include "sdk/model.h"

#include <map>
#include <mutex>

#include "sdk/errors.h"

namespace sdk {

// Defined in the generated models_data.cpp (see embed_models.cmake).
const std::map<std::string, std::string>& embeddedModels();

namespace {

Json parseEmbedded(const std::string& file, bool required) {
  const auto& files = embeddedModels();
  auto it = files.find(file);
  if (it == files.end()) {
    if (required) throw Error("No embedded model " + file);
    return Json::object();
  }
  try {
    return Json::parse(it->second);
  } catch (const Json::parse_error& e) {
    throw Error("Embedded model " + file + " does not parse: " + e.what());
  }
}

std::shared_ptr<const ServiceModel> build(const std::string& service) {
  auto model = std::make_shared<ServiceModel>();
  model->name = service;
  model->service = parseEmbedded(service + ".service.json", true);
  Json pages = parseEmbedded(service + ".paginators.json", false);
  model->paginators = pages.contains("pagination") ? pages["pagination"] : Json::object();
  Json waiters = parseEmbedded(service + ".waiters.json", false);
  model->waiters = waiters.contains("waiters") ? waiters["waiters"] : Json::object();
  if (!model->service.contains("metadata") || !model->service.contains("operations") ||
      !model->service.contains("shapes")) {
    throw Error("Embedded model of " + service + " lacks metadata, operations or shapes");
  }
  return model;
}

}  // namespace

const Json& ServiceModel::operation(const std::string& op) const {
  const Json& ops = service.at("operations");
  auto it = ops.find(op);
  if (it == ops.end()) throw Error("Unknown operation " + op + " of service " + name);
  return *it;
}

const Json& ServiceModel::shape(const std::string& shapeName) const {
  const Json& shapes = service.at("shapes");
  auto it = shapes.find(shapeName);
  if (it == shapes.end()) throw Error("Unknown shape " + shapeName + " in the model of " + name);
  return *it;
}

std::string ServiceModel::signingName() const {
  const Json& meta = metadata();
  if (auto it = meta.find("signingName"); it != meta.end()) return it->get<std::string>();
  return meta.at("endpointPrefix").get<std::string>();
}

std::shared_ptr<const ServiceModel> loadModel(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ServiceModel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(service); it != cache.end()) return it->second;
  if (!embeddedModels().count(service + ".service.json")) {
    throw Error("Unknown service " + service);
  }
  auto model = build(service);
  cache.emplace(service, model);
  return model;
}

}  // namespace sdk
