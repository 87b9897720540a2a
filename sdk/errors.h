// The error types of the SDK. None ever carries a secret in its text.
#pragma once

#include <stdexcept>
#include <string>

namespace sdk {

// Anything that is not a service's own error answer: transport failures, time-outs, missing or
// unusable credentials, replies that do not parse.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// The service answered with an error. code() is spelt exactly as the service spells it
// ("InvalidGroup.NotFound", "EntityAlreadyExists", "NoSuchKey", ...).
class ClientError : public Error {
 public:
  ClientError(std::string code, std::string message, int httpStatus, std::string requestId,
              std::string operation);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int httpStatus() const { return httpStatus_; }
  const std::string& requestId() const { return requestId_; }
  const std::string& operation() const { return operation_; }

 private:
  std::string code_;
  std::string message_;
  int httpStatus_;
  std::string requestId_;
  std::string operation_;
};

// Thrown by transports for anything below HTTP: refused or dropped connections, DNS, TLS
// failures, time-outs. `timedOut` tells a time-out apart; both are worth a retry.
class TransportError : public Error {
 public:
  TransportError(const std::string& what, bool timedOut) : Error(what), timedOut_(timedOut) {}
  bool timedOut() const { return timedOut_; }

 private:
  bool timedOut_;
};

// A waiter that ended without success: a failure acceptor matched, an unexpected error came, or
// the attempts ran out.
class WaiterError : public Error {
 public:
  WaiterError(const std::string& waiter, const std::string& reason)
      : Error("Waiter " + waiter + " failed: " + reason) {}
};

}  // namespace sdk
