// AWS service models (trimmed botocore service, paginator and waiter models), compiled into the
// library from sdk/models/.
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
  ModelDocument(const ModelDocument& other) : ready_(true), value_(other.get()) {}
  ModelDocument& operator=(const ModelDocument& other);
  ModelDocument& operator=(Json value);
  // The document is `text` (which must outlive this), read when first asked for; `what` names
  // it in the error thrown when it does not parse, or lacks one of `required`'s keys.
  void setText(const std::string* text, std::string what, std::vector<std::string> required);

  const Json& get() const;
  operator const Json&() const { return get(); }
  const Json& at(const std::string& key) const { return get().at(key); }
  bool contains(const std::string& key) const { return get().contains(key); }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<bool> ready_{true};
  mutable Json value_;
  const std::string* text_ = nullptr;
  std::string what_;
  std::vector<std::string> required_;
};

struct ServiceModel {
  std::string name;  // "ec2", "iam", "sts", "ssm", "s3"
  // botocore service-2 model: metadata, operations, shapes. The embedded models are read at
  // their first use, not when loaded: making a client reads nothing.
  ModelDocument service;
  Json paginators;  // botocore paginators-1 "pagination" object (may be empty)
  Json waiters;     // botocore waiters-2 "waiters" object (may be empty)

  const Json& metadata() const { return service.at("metadata"); }
  // Operation and shape by name; throw sdk::Error for an unknown name.
  const Json& operation(const std::string& op) const;
  const Json& shape(const std::string& name) const;
  std::string protocol() const { return metadata().at("protocol").get<std::string>(); }
  std::string signingName() const;

  detail::PlanHolder plan;  // see sdk/shape_plan.h
};

// The model of one of the five services. Loaded once and shared; throws sdk::Error for an
// unknown service.
std::shared_ptr<const ServiceModel> loadModel(const std::string& service);

}  // namespace sdk
