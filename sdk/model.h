// AWS service models (trimmed botocore service, paginator and waiter models), compiled into the
// library from sdk/models/.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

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

struct ServiceModel {
  std::string name;         // "ec2", "iam", "sts", "ssm", "s3"
  Json service;             // botocore service-2 model: metadata, operations, shapes
  Json paginators;          // botocore paginators-1 "pagination" object (may be empty)
  Json waiters;             // botocore waiters-2 "waiters" object (may be empty)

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
