// What the model-driven waiters and paginators need apart from the network: the path
// expressions of the models and the matching of waiter acceptors.
#pragma once

#include <optional>
#include <string>

#include "sdk/json.h"

namespace sdk {

// Evaluates a path expression as the waiter and paginator models write them, a subset of
// JMESPath: identifiers ("A", "\"A\""), sub-expressions ("A.B"), flattening projections
// ("A[].B[].C"), indexes ("A[0]", "A[-1]"), "[*]", "@", literals ('text', `json`), comparisons
// (== != < <= > >=), "||", "&&", "!", "|", parentheses and length(). Returns null where the data
// has nothing at the path, as JMESPath does. Throws sdk::Error for a malformed expression, one
// outside the subset, or length() of a value that has no length.
Json searchPath(const std::string& expression, const Json& data);

// JMESPath truthiness: false, null, "", [] and {} are false; everything else (0 too) is true.
bool isTruthy(const Json& value);

// What a waiter saw after one call of its operation: the reply, or the service's error.
struct WaiterObservation {
  int httpStatus = 0;
  Json reply;                            // output record; null when the call failed
  std::optional<std::string> errorCode;  // set when the service answered with an error
};

struct AcceptorMatch {
  std::string state;        // "success", "failure" or "retry"
  std::string explanation;  // what matched, for error texts
};

// The first of `acceptors` (a waiters-2 "acceptors" array; matchers path, pathAll, pathAny,
// status, error) that matches `seen`, if any. Path matchers never match an error; pathAll and
// pathAny need a non-empty list. Throws sdk::Error for an acceptor of an unknown kind.
std::optional<AcceptorMatch> matchAcceptors(const Json& acceptors, const WaiterObservation& seen);

// The name under which `waiters` (a waiters-2 "waiters" object) holds the waiter called `name`,
// given as in the model ("InstanceStatusOk") or in snake case ("instance_status_ok"). Throws
// sdk::Error for a waiter the model does not have.
std::string waiterName(const Json& waiters, const std::string& name);

}  // namespace sdk
