// AWS service models (trimmed botocore service, paginator and waiter models) built into the
// library from sdk/models/: the service models compiled to tables at build time, the paginator
// and waiter models as JSON read at their first use.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/json.h"

namespace sdk {

struct ServiceModel;

namespace detail {
class ModelPlan;
struct ModelTables;

// Holds the compiled plan of the model it belongs to (sdk/shape_plan.h), built at its first use
// and then shared by every thread. A copied or assigned model starts without one: its plan is
// compiled from its own data.
class PlanHolder {
 public:
  PlanHolder() = default;
  PlanHolder(const PlanHolder&) noexcept {}
  PlanHolder& operator=(const PlanHolder&) noexcept;
  ~PlanHolder();
  const ModelPlan& get(const ServiceModel& model) const;

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<const ModelPlan*> plan_{nullptr};
};
}  // namespace detail

// A JSON document that can be given as text and is read at its first use, once, whichever
// thread comes first. Reads as a const Json.
class ModelDocument {
 public:
  ModelDocument() = default;
  ModelDocument(Json value) : value_(std::move(value)) {}
  ModelDocument(const ModelDocument& other) : ready_(true), value_(other.get()) {}
  ModelDocument& operator=(const ModelDocument& other);
  ModelDocument& operator=(Json value);
  // The document is the member `key` of the JSON text `text` (which must outlive this), or an
  // empty object when the text has no such member; read when first asked for. `what` names the
  // text in the error thrown when it does not parse.
  void setText(const std::string* text, std::string what, std::string key);

  const Json& get() const;
  operator const Json&() const { return get(); }
  const Json& at(const std::string& key) const { return get().at(key); }
  bool contains(const std::string& key) const { return get().contains(key); }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<bool> ready_{true};
  mutable Json value_ = Json::object();
  const std::string* text_ = nullptr;
  std::string what_;
  std::string key_;
};

struct ServiceModel {
  std::string name;  // "ec2", "iam", "sts", "ssm", "s3"
  // The service model: the embedded ones as tables compiled at build time; a model given as
  // data as botocore service-2 JSON (metadata, operations, shapes), compiled at its first use.
  const detail::ModelTables* tables = nullptr;
  Json service;
  ModelDocument paginators;  // botocore paginators-1 "pagination" object (may be empty)
  ModelDocument waiters;     // botocore waiters-2 "waiters" object (may be empty)

  detail::PlanHolder plan;  // see sdk/shape_plan.h
};

// The model of one of the five services. Loaded once and shared; throws sdk::Error for an
// unknown service.
std::shared_ptr<const ServiceModel> loadModel(const std::string& service);

}  // namespace sdk
