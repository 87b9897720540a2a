#include "sdk/errors.h"

namespace sdk {

namespace {
std::string describe(const std::string& code, const std::string& message, int status,
                     const std::string& operation) {
  // Same shape as the AWS SDKs print it, so users can search for it.
  return "An error occurred (" + code + ") when calling the " + operation +
         " operation: " + message + (status ? " (HTTP " + std::to_string(status) + ")" : "");
}
}  // namespace

ClientError::ClientError(std::string code, std::string message, int httpStatus,
                         std::string requestId, std::string operation)
    : Error(describe(code, message, httpStatus, operation)),
      code_(std::move(code)),
      message_(std::move(message)),
      httpStatus_(httpStatus),
      requestId_(std::move(requestId)),
      operation_(std::move(operation)) {}

}  // namespace sdk
