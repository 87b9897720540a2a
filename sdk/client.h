// A client of one AWS service in one region: model-driven calls, the SDKs' standard retries,
// paginators, waiters and the S3 file transfers. Safe to call from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/credentials.h"
#include "sdk/errors.h"
#include "sdk/http.h"
#include "sdk/json.h"
#include "sdk/model.h"

namespace sdk {

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{3100};
  // Bound on one attempt of an API call, from connecting to the last byte of the answer (a call
  // with retries may take up to maxAttempts times as long, plus the backoff pauses). The S3 file
  // transfers have no such bound: they end when they stall.
  std::chrono::milliseconds totalTimeout{60000};
  // The S3 file transfers (uploadFile, downloadFile) fail with a timed-out TransportError, and are
  // retried, when they move less than a byte a second for this long.
  std::chrono::seconds transferStallTimeout{60};
  // Bound on a reply held in memory; past it the call fails with an sdk::Error. The largest
  // replies of the operations called here are a few MB.
  std::size_t maxReplyBytes = std::size_t{512} << 20;
  // Standard retry mode: attempts in all, backoff base and cap.
  int maxAttempts = 3;
  std::chrono::milliseconds backoffBase{1000};
  std::chrono::milliseconds backoffCap{20000};
  std::optional<std::string> caBundle;  // AWS_CA_BUNDLE
};

struct WaiterConfig {
  std::optional<std::chrono::milliseconds> delay;  // default: the model's
  std::optional<int> maxAttempts;                  // default: the model's
};

// A lazy sequence of the pages of a paginated call: no request is sent before the first next(),
// one request per page, following the model's tokens until the last page.
class Pages {
 public:
  // The next page, or nullopt after the last one. Throws what call() throws, and sdk::Error (and
  // ends) when a page names a token that this listing has already sent or been given.
  std::optional<Json> next();

 private:
  friend class Client;
  Pages(const class Client* client, std::string operation, Json params);
  const class Client* client_;
  std::string operation_;
  Json params_;
  bool done_ = false;
  std::set<std::string> seenTokens_;  // the token parameters of every request, as text
};

class Client {
 public:
  Client(std::shared_ptr<const ServiceModel> model, std::shared_ptr<CredentialsProvider> credentials,
         ResolvedEndpoint endpoint, std::optional<std::string> region,
         std::shared_ptr<HttpTransport> transport = defaultTransport(), ClientOptions options = {});

  // One operation: returns the output record, or throws ClientError (the service said no) or
  // Error (anything else). Retries throttling, 500/502/503/504 and transport failures.
  Json call(const std::string& operation, const Json& params = Json::object()) const;

  // Pages of a paginated operation (the model's paginator), lazily.
  Pages pages(const std::string& operation, const Json& params = Json::object()) const;
  // Every page of a paginated operation, in order.
  std::vector<Json> paginate(const std::string& operation, const Json& params = Json::object()) const;

  // Runs a waiter of the model ("InstanceStatusOk", "InstanceTerminated", ...; the snake-case
  // names "instance_status_ok" are accepted too). Returns the last reply on success.
  Json wait(const std::string& waiter, const Json& params, const WaiterConfig& config = {}) const;

  // S3 only. Upload: one PUT streamed from the file; a 200 that holds an error document is that
  // ClientError, as call("PutObject") reads it. Download: written to a temporary file in the target folder and renamed when
  // complete, which only a 200 whose body has its Content-Length is; nothing is left behind on
  // failure.
  void uploadFile(const std::string& path, const std::string& bucket, const std::string& key) const;
  void downloadFile(const std::string& bucket, const std::string& key, const std::string& path) const;

  const std::string& service() const { return model_->name; }
  const std::optional<std::string>& region() const { return region_; }
  const ServiceModel& model() const { return *model_; }

 private:
  struct BucketRegions;

  // Serialises `operation` and sends it (S3 on AWS: to the bucket's region, following a
  // bucket-region redirect once). Returns the 2xx answer or throws the service's error.
  // `bodyFile` streams the request body from a file whose hash is `payloadHash`; `responseFile`
  // receives a 2xx answer's body.
  HttpResponse exchange(const std::string& operation, const Json& params,
                        const std::optional<std::string>& bodyFile = std::nullopt,
                        const std::string& payloadHash = "",
                        const std::optional<std::string>& responseFile = std::nullopt) const;
  // Signs (afresh for every attempt) and sends with the standard retries. Returns the last
  // answer, whatever its status, with `error` holding the service's error read from a non-2xx
  // answer (each answer's error document is read once); throws the last TransportError when no
  // attempt got one.
  HttpResponse send(const std::string& operation, HttpRequest request,
                    const HttpOptions& httpOptions, const std::string& payloadHash,
                    const std::string& signingRegion, std::optional<ClientError>& error) const;

  std::shared_ptr<const ServiceModel> model_;
  std::shared_ptr<CredentialsProvider> credentials_;
  ResolvedEndpoint endpoint_;
  std::optional<std::string> region_;
  std::shared_ptr<HttpTransport> transport_;
  ClientOptions options_;
  std::shared_ptr<BucketRegions> bucketRegions_;  // S3 on AWS: regions learnt from redirects
};

}  // namespace sdk
