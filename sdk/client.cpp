/*
 * Turns operations into signed HTTP exchanges with a service and back into Json. call and the file
 * transfers go through exchange, which picks the URL and signing region and, for S3 on AWS with a
 * Bucket, reads and updates the region map in bucketRegions_. exchange runs send once per target.
 * send signs each try anew, retries transport errors and retryable answers with backoff, and
 * leaves the error of the last non-2xx answer in an out-parameter that exchange throws. wait
 * repeats exchange until an acceptor of the waiter matches, and uploadFile and downloadFile stream
 * bodies from and to files instead of memory.
 */
#include "sdk/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "clock/clock.h"
#include "sdk/endpoints.h"
#include "sdk/protocol.h"
#include "sdk/protocol_internal.h"
#include "sdk/retry_policy.h"
#include "sdk/sigv4.h"
#include "sdk/waiter.h"

namespace sdk {

// Maps bucket names to the region that S3 named for them; the mutex lets concurrent const calls on
// one Client read and update it.
struct Client::BucketRegions {
  std::mutex mu;
  std::map<std::string, std::string> regions;

  // Returns a copy, so nothing handed out refers into the map after the lock is released.
  std::optional<std::string> find(const std::string& bucket) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = regions.find(bucket);
    if (it == regions.end()) return std::nullopt;
    return it->second;
  }
  // Overwrites any earlier region for the bucket: the latest redirect wins.
  void remember(const std::string& bucket, const std::string& region) {
    std::lock_guard<std::mutex> lock(mu);
    regions[bucket] = region;
  }
};

namespace {

bool isSuccess(int status) { return status >= 200 && status < 300; }

// The service's error for a non-2xx answer. An answer whose body does not parse (a proxy's HTML
// page, a HEAD without body) is named after its status, as the AWS SDKs do.
ClientError errorOf(const ServiceModel& model, const std::string& operation,
                    const HttpResponse& response) {
  // parseError's own ClientError becomes the result; any other Error means the body did not parse,
  // so a 503, for example, becomes code "503" with message "HTTP 503".
  try {
    return parseError(model, operation, response);
  } catch (const ClientError& e) {
    return e;
  } catch (const Error&) {
    return ClientError(std::to_string(response.status), "HTTP " + std::to_string(response.status),
                       response.status, requestIdFromHeaders(response.headers), operation);
  }
}

// S3 answers a request sent to the wrong region with one of these, and names the bucket's
// region in the x-amz-bucket-region header.
bool isRegionRedirect(const std::string& operation, const HttpResponse& response,
                      const ClientError& error) {
  // A HEAD answer has no body to carry an error code, so a 400 on any Head* operation counts as a
  // redirect too. This only matters when exchange also found a well-formed region header that
  // differs from the current one.
  if (response.status == 301 || response.status == 302 || response.status == 307) return true;
  if (response.status == 400 && operation.rfind("Head", 0) == 0) return true;
  const std::string& code = error.code();
  return code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed" ||
         code == "IllegalLocationConstraintException";
}

// The AWS endpoint of S3 in `region` (a well-formed region name), from the partition data.
std::string s3RegionalUrl(const std::string& region) {
  if (auto found = partitionEndpoint("s3", region)) return "https://" + found->hostname;
  const std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://s3." + region + suffix;
}

// Creates an empty, new file beside `target` for a download to land in; returns its path.
std::filesystem::path createTemporaryBeside(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, so the temporary goes in the current directory.
  if (dir.empty()) dir = ".";
  // One engine per thread, so concurrent downloads never share generator state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  const char* hex = "0123456789abcdef";
  int lastErrno = 0;
  // O_EXCL makes creation fail when the name exists. Only EEXIST tries another name, up to 16; any
  // other errno stops at once. For "data.bin" a name looks like ".data.bin.part-" followed by 12
  // hex digits, in the target's own directory, so the later rename stays within one directory.
  for (int tries = 0; tries < 16; ++tries) {
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += hex[engine() % 16];
    std::filesystem::path candidate = dir / ("." + target.filename().string() + ".part-" + suffix);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The descriptor is closed at once; the file stays empty until the transport writes to it by
    // path.
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    lastErrno = errno;
    if (lastErrno != EEXIST) break;
  }
  throw Error("Cannot create a temporary file in " + dir.string() + " for " + target.string() +
              ": " + std::strerror(lastErrno));
}

// A download is the whole object only when it came as a 200 whose body is as long as its
// Content-Length says (a 206 holds a part, whatever it announces).
void checkWholeObject(const HttpResponse& response, const std::string& key,
                      const std::filesystem::path& file) {
  if (response.status != 200) {
    throw Error("The download of " + key + " was answered with status " +
                std::to_string(response.status) + ", not 200 with the whole object");
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw Error("Cannot read the download of " + key + ": " + ec.message());
  // The header is compared as text with the decimal size: "1024" against a 1000-byte file fails. A
  // missing header skips this check.
  if (auto announced = findHeader(response.headers, "Content-Length");
      announced && *announced != std::to_string(size)) {
    throw Error("The download of " + key + " holds " + std::to_string(size) +
                " bytes where its Content-Length announced " + *announced);
  }
}

}  // namespace

Client::Client(std::shared_ptr<const ServiceModel> model,
               std::shared_ptr<CredentialsProvider> credentials, ResolvedEndpoint endpoint,
               std::optional<std::string> region, std::shared_ptr<HttpTransport> transport,
               ClientOptions options)
    : model_(std::move(model)),
      credentials_(std::move(credentials)),
      endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      transport_(std::move(transport)),
      options_(std::move(options)),
      bucketRegions_(std::make_shared<BucketRegions>()) {
  // The model is checked first because the transport message names model_->name.
  if (!model_) throw Error("Client needs a service model");
  if (!transport_) throw Error("Client for " + model_->name + " needs an HTTP transport");
}

namespace {

// S3 listings: keys may hold bytes that XML cannot carry (control characters) or that a reader
// changes (a carriage return), so the listing is asked for URL-encoded and decoded here, as the
// AWS SDKs do when the caller did not choose an encoding.
bool wantsUrlEncodedListing(const ServiceModel& model, const std::string& operation,
                            const Json& params) {
  // Applies only when EncodingType is absent or null; a caller who chose an encoding gets the
  // reply as sent.
  return model.name == "s3" && operation == "ListObjectsV2" && params.is_object() &&
         (!params.contains("EncodingType") || params["EncodingType"].is_null());
}

// Decodes the top-level Delimiter, Prefix and StartAfter, then each object's Key under Contents
// and Prefix under CommonPrefixes. Members that are missing or of another type are left alone.
void decodeListing(Json& reply) {
  auto decode = [](Json& record, const char* member) {
    auto it = record.find(member);
    if (it != record.end() && it->is_string()) {
      *it = detail::percentDecode(it->get_ref<const std::string&>(), true);
    }
  };
  for (const char* member : {"Delimiter", "Prefix", "StartAfter"}) decode(reply, member);
  for (const auto& [list, member] : {std::pair{"Contents", "Key"}, {"CommonPrefixes", "Prefix"}}) {
    auto it = reply.find(list);
    if (it == reply.end() || !it->is_array()) continue;
    for (Json& entry : *it) {
      if (entry.is_object()) decode(entry, member);
    }
  }
  // The caller did not ask for an encoding: the record reads as if none had been used.
  reply.erase("EncodingType");
}

}  // namespace

Json Client::call(const std::string& operation, const Json& params) const {
  if (wantsUrlEncodedListing(*model_, operation, params)) {
    // A copy is changed, so the caller's params are never modified.
    Json asked = params;
    asked["EncodingType"] = "url";
    Json reply = parseResponse(*model_, operation, exchange(operation, asked));
    // Decodes only when the service echoes that it used url encoding.
    if (reply.value("EncodingType", "") == "url") decodeListing(reply);
    return reply;
  }
  return parseResponse(*model_, operation, exchange(operation, params));
}

HttpResponse Client::exchange(const std::string& operation, const Json& params,
                              const std::optional<std::string>& bodyFile,
                              const std::string& payloadHash,
                              const std::optional<std::string>& responseFile) const {
  const bool s3 = model_->name == "s3";
  HttpOptions httpOptions;
  httpOptions.connectTimeout = options_.connectTimeout;
  httpOptions.totalTimeout = options_.totalTimeout;
  httpOptions.maxBodyBytes = options_.maxReplyBytes;
  httpOptions.caBundle = options_.caBundle;
  httpOptions.responseFile = responseFile;
  if (bodyFile || responseFile) {
    // A streamed transfer takes as long as its size and the link need; it ends when it stalls.
    httpOptions.totalTimeout = std::chrono::milliseconds(0);
    httpOptions.stallTimeout = options_.transferStallTimeout;
  }

  // The error of the last non-2xx answer, read once.
  std::optional<ClientError> error;
  // The request is serialized again for each URL because the endpoint is part of it; a body file
  // replaces the serialized body.
  auto attempt = [&](const std::string& url, const std::string& signingRegion) {
    HttpRequest request =
        serializeRequest(*model_, operation, params, Endpoint{url, s3 && endpoint_.custom});
    if (bodyFile) {
      request.body.clear();
      request.bodyFile = bodyFile;
    }
    return send(operation, std::move(request), httpOptions, payloadHash, signingRegion, error);
  };

  // Only S3 on AWS moves buckets between regional endpoints; a custom endpoint is taken as is.
  std::string bucket;
  if (s3 && !endpoint_.custom && params.is_object()) {
    auto it = params.find("Bucket");
    // A Bucket that is not a string leaves bucket empty, so no region handling happens.
    if (it != params.end() && it->is_string()) bucket = it->get<std::string>();
  }
  std::string url = endpoint_.url;
  std::string signingRegion = endpoint_.signingRegion;
  if (!bucket.empty()) {
    // A remembered region that differs sends even the first try straight to that region's
    // endpoint.
    if (auto known = bucketRegions_->find(bucket); known && *known != signingRegion) {
      url = s3RegionalUrl(*known);
      signingRegion = *known;
    }
  }

  HttpResponse response = attempt(url, signingRegion);
  if (isSuccess(response.status)) return response;

  // send returns a non-2xx answer only after setting error, so *error below is always set here.
  if (!bucket.empty()) {
    auto region = findHeader(response.headers, "x-amz-bucket-region");
    // The region becomes part of a host name: only a well-formed region name is followed.
    if (region && isRegionName(*region) && *region != signingRegion &&
        isRegionRedirect(operation, response, *error)) {
      // The region is remembered before the retry, so later calls go straight there even if this
      // retry fails. The redirect is followed at most once.
      bucketRegions_->remember(bucket, *region);
      response = attempt(s3RegionalUrl(*region), *region);
      if (isSuccess(response.status)) return response;
    }
  }
  // A TransportError never reaches here: it leaves send directly.
  throw *error;
}

HttpResponse Client::send(const std::string& operation, HttpRequest request,
                          const HttpOptions& httpOptions, const std::string& payloadHash,
                          const std::string& signingRegion,
                          std::optional<ClientError>& error) const {
  if (!credentials_) throw Error("No credentials for " + model_->name + " " + operation);
  // A maxAttempts of zero or less still makes one try.
  const int attempts = std::max(1, options_.maxAttempts);
  SigningOptions signing;
  signing.s3 = model_->name == "s3";
  signing.payloadHash = payloadHash;
  const std::string& signingName = detail::planOf(*model_).signingName();

  for (int attempt = 1;; ++attempt) {
    // Each try signs a fresh copy with the current credentials and time, so a retry never reuses a
    // stale signature.
    HttpRequest signedRequest = request;
    signRequest(signedRequest, credentials_->get(), signingRegion, signingName, clock()->now(),
                signing);
    HttpResponse response;
    try {
      response = transport_->send(signedRequest, httpOptions);
    } catch (const TransportError&) {
      // On the last try the transport error is rethrown as is.
      if (attempt >= attempts) throw;
      clock()->sleep(
          backoffDelay(attempt, options_.backoffBase, options_.backoffCap, jitterFraction()));
      continue;
    }
    if (isSuccess(response.status)) {
      // Clears the error of an earlier failed try, so success leaves no error behind.
      error.reset();
      return response;
    }
    error = errorOf(*model_, operation, response);
    // With maxAttempts 3, tries 1 and 2 sleep before retrying and try 3 returns its answer
    // whatever it is. A non-retryable answer returns at once, and the caller decides whether to
    // throw.
    if (attempt >= attempts || !isRetryableAnswer(error->code(), response.status)) {
      return response;
    }
    clock()->sleep(
        backoffDelay(attempt, options_.backoffBase, options_.backoffCap, jitterFraction()));
  }
}

Json Client::wait(const std::string& waiter, const Json& params, const WaiterConfig& config) const {
  const std::string name = waiterName(model_->waiters, waiter);
  const Json& definition = model_->waiters.at(name);
  const std::string operation = definition.at("operation").get<std::string>();
  const std::chrono::milliseconds delay =
      config.delay.value_or(std::chrono::seconds(definition.value("delay", 15)));
  const int maxAttempts =
      std::max(1, config.maxAttempts.value_or(definition.value("maxAttempts", 40)));
  const Json& acceptors = definition.at("acceptors");

  std::string lastState;
  for (int attempt = 1;; ++attempt) {
    WaiterObservation seen;
    std::optional<ClientError> error;
    // Only ClientError is observed; a TransportError or other Error from exchange ends the wait.
    try {
      HttpResponse response = exchange(operation, params);
      seen.httpStatus = response.status;
      seen.reply = parseResponse(*model_, operation, std::move(response));
    } catch (const ClientError& e) {
      error = e;
      seen.httpStatus = e.httpStatus();
      seen.errorCode = e.code();
    }

    std::optional<AcceptorMatch> match = matchAcceptors(acceptors, seen);
    // An error that no acceptor expects ends the wait.
    if (!match && error) throw WaiterError(name, std::string("unexpected error: ") + error->what());
    if (match) {
      if (match->state == "success") {
        if (!error) return seen.reply;
        // A success reached through an error acceptor returns that error's code and message as the
        // reply.
        return Json{{"Error", {{"Code", error->code()}, {"Message", error->message()}}}};
      }
      if (match->state == "failure") {
        throw WaiterError(name, "terminal failure state: " + match->explanation);
      }
      // The state explanation is kept for the message if the attempts run out.
      lastState = match->explanation;
    }
    // With 40 attempts and a 15-second delay: at most 40 exchanges and 39 sleeps, since the last
    // attempt throws before sleeping.
    if (attempt >= maxAttempts) {
      throw WaiterError(name, "max attempts (" + std::to_string(maxAttempts) + ") exceeded" +
                                  (lastState.empty() ? "" : "; last state: " + lastState));
    }
    clock()->sleep(delay);
  }
}

void Client::uploadFile(const std::string& path, const std::string& bucket,
                        const std::string& key) const {
  if (model_->name != "s3") throw Error("uploadFile needs an s3 client, not " + model_->name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw Error("Cannot upload " + path + ": no such file");
  }
  // The file's SHA-256 is the payload hash for signing, computed before the body is streamed from
  // the same path.
  const std::string hash = sha256HexOfFile(path);
  const HttpResponse response =
      exchange("PutObject", Json{{"Bucket", bucket}, {"Key", key}}, path, hash);
  // A 200 that holds an error document is that error, as call("PutObject") reads it.
  if (!detail::isBlank(response.body) && detail::readXmlError(response.body)) {
    throw detail::parseXmlError(*model_, "PutObject", response);
  }
}

void Client::downloadFile(const std::string& bucket, const std::string& key,
                          const std::string& path) const {
  if (model_->name != "s3") throw Error("downloadFile needs an s3 client, not " + model_->name);
  const std::filesystem::path target(path);
  // The temporary is created before the request so the transport can write to it by path.
  const std::filesystem::path temporary = createTemporaryBeside(target);
  try {
    HttpResponse response = exchange("GetObject", Json{{"Bucket", bucket}, {"Key", key}},
                                     std::nullopt, "", temporary.string());
    checkWholeObject(response, key, temporary);
    std::error_code ec;
    // rename replaces an existing target; after it succeeds there is no temporary left to remove.
    std::filesystem::rename(temporary, target, ec);
    if (ec) throw Error("Cannot move the download of " + key + " to " + path + ": " + ec.message());
  } catch (...) {
    // Any failure, including a failed rename, removes the partial temporary before the exception
    // is rethrown unchanged.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

}  // namespace sdk
