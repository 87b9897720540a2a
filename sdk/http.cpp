#include "sdk/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "sdk/text.h"

namespace sdk {

namespace {

using text::equalsIgnoreCase;
using text::trim;

// The URL without its query: query strings can carry signatures and tokens (presigned URLs), so
// they never go into an error text.
std::string describeUrl(const std::string& url) {
  auto q = url.find_first_of("?#");
  return q == std::string::npos ? url : url.substr(0, q);
}

// A line break in a header would end it and start another of the sender's choosing: every
// header is checked as it is about to go out, whoever made it (a session token added at signing
// comes from the environment or the metadata service). The value is a secret as often as not:
// the error names the header only.
void checkHeaderLines(const HttpRequest& request) {
  auto where = [&] { return request.method + " " + describeUrl(request.url); };
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n") != std::string::npos) {
      throw Error("Invalid header name for " + where() + ": it holds a line break");
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      throw Error("Invalid header value for " + where() + ": " + name + " holds a line break");
    }
  }
}

}  // namespace

std::optional<std::string> findHeader(const Headers& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

void setHeader(Headers& headers, const std::string& name, const std::string& value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  // Keep the first one's place (and spelling of the name), drop the others.
  first->second = value;
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const auto& h) { return equalsIgnoreCase(h.first, name); }),
                headers.end());
}

std::string requestIdFromHeaders(const Headers& headers) {
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id"}) {
    if (auto v = findHeader(headers, name)) return *v;
  }
  return "";
}

namespace {

// Locks for the data the easy handles share (DNS cache, TLS sessions).
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[data].lock();
}

void shareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[data].unlock();
}

// Where the request body comes from: a string in memory or an open file.
struct BodySource {
  const std::string* text = nullptr;
  FILE* file = nullptr;
  curl_off_t offset = 0;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  size_t want = size * count;
  if (src->file) {
    size_t got = std::fread(buffer, 1, want, src->file);
    if (got == 0 && std::ferror(src->file)) return CURL_READFUNC_ABORT;
    return got;
  }
  size_t left = src->text->size() - static_cast<size_t>(src->offset);
  size_t n = std::min(want, left);
  std::copy_n(src->text->data() + src->offset, n, buffer);
  src->offset += static_cast<curl_off_t>(n);
  return n;
}

// curl rewinds the body when it has to send it again (a kept-alive connection that turned out
// to be closed by the server).
int seekBody(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (src->file) {
    return fseeko(src->file, static_cast<off_t>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                                        : CURL_SEEKFUNC_FAIL;
  }
  if (offset < 0 || static_cast<size_t>(offset) > src->text->size()) return CURL_SEEKFUNC_FAIL;
  src->offset = offset;
  return CURL_SEEKFUNC_OK;
}

// Collects the answer: status line, headers in order, body to memory or to the response file.
// The callbacks below never throw (an exception must not cross libcurl): a failure is recorded
// in `failure` and the transfer is aborted.
struct Sink {
  HttpResponse* response = nullptr;
  const std::optional<std::string>* responseFile = nullptr;
  std::size_t maxBodyBytes = 0;
  bool head = false;  // a HEAD answer's Content-Length announces a body that does not come
  FILE* file = nullptr;
  bool fileFailed = false;
  std::optional<std::size_t> maxErrorBodyBytes;
  std::optional<std::string> contentLength;  // as the first Content-Length header gave it
  std::string failure;                       // why the transfer was aborted, if it was
  bool errorBodyCut = false;  // the transfer was ended once an error body filled its bound

  bool isSuccess() const { return response->status >= 200 && response->status < 300; }
  // Whether only the first bytes of this answer's body are kept.
  bool cutsErrorBody() const { return !isSuccess() && maxErrorBodyBytes.has_value(); }
  bool toFile() const { return responseFile->has_value() && isSuccess(); }
};

void onHeaderLine(Sink& sink, std::string line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue" or a proxy's CONNECT answer): start over.
    sink.response->headers.clear();
    sink.contentLength.reset();
    auto sp = line.find(' ');
    sink.response->status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    return;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // Obsolete line folding: continues the previous header.
    if (!sink.response->headers.empty()) {
      auto& last = sink.response->headers.back().second;
      last += " " + trim(line);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return;  // the blank line that ends the headers
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  if (equalsIgnoreCase(name, "Content-Length")) {
    if (sink.contentLength && *sink.contentLength != value) {
      sink.failure = "the answer has two different Content-Length headers (" +
                     *sink.contentLength + ", " + value + ")";
      return;
    }
    sink.contentLength = value;
    // A body that is announced too large is refused before it comes; one that fits gets its
    // room at once instead of growing (and being copied) as it comes.
    char* end = nullptr;
    unsigned long long length = std::strtoull(value.c_str(), &end, 10);
    if (!value.empty() && *end == '\0' && !sink.toFile() && !sink.head) {
      if (sink.cutsErrorBody()) {
        // Only the first bytes of an error body are kept, whatever it announces.
        length = std::min<unsigned long long>(length, *sink.maxErrorBodyBytes);
      } else if (length > sink.maxBodyBytes) {
        sink.failure = "the answer's body of " + value + " bytes is larger than the " +
                       std::to_string(sink.maxBodyBytes) + " bytes allowed";
        return;
      }
      sink.response->body.reserve(static_cast<std::size_t>(length));
    }
  }
  sink.response->headers.emplace_back(std::move(name), std::move(value));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  try {
    onHeaderLine(*sink, std::string(data, n));
  } catch (const std::exception& e) {
    sink->failure = std::string("reading the answer's headers failed: ") + e.what();
  }
  return sink->failure.empty() ? n : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->toFile()) {
    if (!sink->file) {
      sink->file = std::fopen(sink->responseFile->value().c_str(), "wb");
      if (!sink->file) {
        sink->fileFailed = true;
        return 0;
      }
    }
    if (std::fwrite(data, 1, n, sink->file) != n) {
      sink->fileFailed = true;
      return 0;
    }
    return n;
  }
  std::string& body = sink->response->body;
  if (sink->cutsErrorBody()) {
    const std::size_t bound = *sink->maxErrorBodyBytes;
    const std::size_t room = bound - std::min(body.size(), bound);
    if (n > room) {
      body.append(data, room);
      sink->errorBodyCut = true;
      return 0;
    }
  } else if (n > sink->maxBodyBytes - std::min(body.size(), sink->maxBodyBytes)) {
    sink->failure = "the answer's body is larger than the " + std::to_string(sink->maxBodyBytes) +
                    " bytes allowed";
    return 0;
  }
  try {
    body.append(data, n);
  } catch (const std::exception& e) {
    sink->failure = std::string("storing the answer's body failed: ") + e.what();
    return 0;
  }
  return n;
}

// The extra CA file of one request, and why it could not be used, if it could not.
struct CaBundle {
  const std::string* path = nullptr;
  std::string failure;
};

// Adds the certificates of the extra CA file to the ones curl already loaded (the system's), so
// that AWS_CA_BUNDLE widens trust instead of replacing it.
CURLcode addCaBundle(CURL*, void* sslCtx, void* user) {
  auto* bundle = static_cast<CaBundle*>(user);
  const std::string* path = bundle->path;
  FILE* f = std::fopen(path->c_str(), "rb");
  if (!f) {
    bundle->failure = "cannot open the CA bundle " + *path + ": " + std::strerror(errno);
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  int added = 0;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // Reaching the end of the file leaves a "no start line" error behind; it is not a failure.
  ERR_clear_error();
  std::fclose(f);
  if (added == 0) bundle->failure = "the CA bundle " + *path + " holds no PEM certificate";
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Hosts that are always reached directly, whatever proxy the environment names: this machine
// (the test bed) and the instance metadata service, which only answers the instance itself (a
// proxy would be answered with the proxy host's own role).
std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1,169.254.169.254,fd00:ec2::254";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// An easy handle and the sockets of the connections it keeps alive. Only a connection whose
// socket has nothing to read may carry the next request: bytes that came while it was idle (a
// stale or extra answer) would be read as the answer to that request.
struct Easy {
  CURL* h = nullptr;
  std::vector<curl_socket_t> sockets;

  Easy() : h(curl_easy_init()) {}
  ~Easy() {
    if (h) curl_easy_cleanup(h);  // closes the connections through closeSocket below
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // Whether a kept-alive connection has bytes, or its end, waiting to be read.
  bool hasUnreadInput() const {
    if (sockets.empty()) return false;
    std::vector<pollfd> polled;
    polled.reserve(sockets.size());
    for (curl_socket_t fd : sockets) polled.push_back(pollfd{fd, POLLIN, 0});
    return ::poll(polled.data(), polled.size(), 0) > 0;
  }
};

int recordSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Easy*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int closeSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Easy*>(user)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return ::close(fd);
}

class CurlTransport : public HttpTransport {
 public:
  ~CurlTransport() override {
    for (auto& [key, pool] : pools_) {
      pool->idle.clear();
      curl_share_cleanup(pool->share);
    }
  }

  HttpResponse send(const HttpRequest& request, const HttpOptions& options) override {
    checkHeaderLines(request);
    // libcurl (and the TLS library under it) is set up at the first request, not when the
    // transport is made: a process that makes clients and no call does not pay for it.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Handle handle(*this, options.caBundle ? "+" + *options.caBundle : std::string());
    // A transfer that a callback aborted, or that an exception left half done, may leave the
    // handle in any state: it is not handed out again. A transfer that failed below HTTP (a
    // refused or dropped connection, a time-out) leaves it as usable as any other.
    handle.discard();
    try {
      HttpResponse response = perform(handle.get(), handle.share(), request, options);
      handle.keep();
      return response;
    } catch (const TransportError&) {
      handle.keep();
      throw;
    }
  }

 private:
  // The handles and shared caches (DNS, TLS sessions) of one trust setting: the system's CAs
  // alone, or those plus one extra CA file. A connection or TLS session that was verified under
  // one setting is never reused under another.
  struct Pool {
    ShareLocks locks;
    CURLSH* share = nullptr;
    std::vector<std::unique_ptr<Easy>> idle;
  };

  // An easy handle checked out of a pool for one request. Each handle keeps its own connections
  // alive, so a handle that goes back to the pool brings its connection with it, and concurrent
  // callers never open more connections than there are callers.
  class Handle {
   public:
    Handle(CurlTransport& t, const std::string& key) : t_(t) {
      {
        std::lock_guard<std::mutex> lock(t_.mu_);
        auto& pool = t_.pools_[key];
        if (!pool) pool = newPool();
        pool_ = pool.get();
        if (!pool_->idle.empty()) {
          easy_ = std::move(pool_->idle.back());
          pool_->idle.pop_back();
        }
      }
      // A handle whose connections had input while idle goes away with them.
      if (easy_ && easy_->hasUnreadInput()) easy_.reset();
      if (!easy_) easy_ = std::make_unique<Easy>();
      if (!easy_->h) throw TransportError("cannot create an HTTP handle", false);
    }
    ~Handle() {
      if (discard_) return;
      std::lock_guard<std::mutex> lock(t_.mu_);
      pool_->idle.push_back(std::move(easy_));
    }
    // The handle goes away with its connections instead of back to the pool.
    void discard() { discard_ = true; }
    void keep() { discard_ = false; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Easy& get() const { return *easy_; }
    CURLSH* share() const { return pool_->share; }

   private:
    static std::unique_ptr<Pool> newPool() {
      auto pool = std::make_unique<Pool>();
      pool->share = curl_share_init();
      if (!pool->share) throw TransportError("cannot create an HTTP connection pool", false);
      curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, shareLock);
      curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
      curl_share_setopt(pool->share, CURLSHOPT_USERDATA, &pool->locks);
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      return pool;
    }

    CurlTransport& t_;
    Pool* pool_ = nullptr;
    std::unique_ptr<Easy> easy_;
    bool discard_ = false;
  };

  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (!next) throw TransportError("out of memory building request headers", false);
      list = next;
    }
  };

  HttpResponse perform(Easy& easy, CURLSH* share, const HttpRequest& request,
                       const HttpOptions& options) {
    CURL* h = easy.h;
    // Resetting keeps the handle's connections, DNS and TLS session caches.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, recordSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &easy);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &easy);

    HttpResponse response;
    Sink sink;
    sink.response = &response;
    sink.responseFile = &options.responseFile;
    sink.maxBodyBytes = options.maxBodyBytes;
    sink.head = request.method == "HEAD";
    sink.maxErrorBodyBytes = options.maxErrorBodyBytes;
    BodySource body;
    body.text = &request.body;
    char errorText[CURL_ERROR_SIZE] = {0};

    struct FileCloser {
      FILE*& f;
      ~FileCloser() {
        if (f) std::fclose(f);
      }
    } closeIn{body.file}, closeOut{sink.file};

    curl_off_t bodySize = static_cast<curl_off_t>(request.body.size());
    if (request.bodyFile) {
      body.file = std::fopen(request.bodyFile->c_str(), "rb");
      if (!body.file) throw Error("cannot open " + *request.bodyFile + " to send it");
      if (fseeko(body.file, 0, SEEK_END) != 0) throw Error("cannot read " + *request.bodyFile);
      bodySize = static_cast<curl_off_t>(ftello(body.file));
      if (bodySize < 0 || fseeko(body.file, 0, SEEK_SET) != 0) {
        throw Error("cannot read " + *request.bodyFile);
      }
    }

    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The path goes out exactly as it was signed: S3 keys may hold "." and ".." segments.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, options.connectTimeout.count())));
    if (options.totalTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    }
    if (options.stallTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    std::string noProxy = noProxyList();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    CaBundle bundle{options.caBundle ? &*options.caBundle : nullptr, ""};
    if (options.caBundle) {
      if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addCaBundle) == CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &bundle);
      } else {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.caBundle->c_str());
      }
    }

    const std::string& method = request.method;
    bool sendsBody = request.bodyFile.has_value() || !request.body.empty() || method == "PUT" ||
                     method == "POST" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
      // An upload with a known size: curl sends Content-Length and adds no Content-Type of its
      // own (which it would for a POST), so what goes out is what was signed.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, bodySize);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &body);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
      if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
      headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!findHeader(request.headers, "Expect")) headers.add("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = curl_easy_perform(h);

    // Leave nothing pointing at this call's stack in the pooled handle.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (rc != CURLE_OK && !sink.errorBodyCut) {
      if (sink.file) {
        std::fclose(sink.file);
        sink.file = nullptr;
        std::remove(options.responseFile->c_str());
      }
      if (sink.fileFailed)
        throw Error("cannot write the response body to " + *options.responseFile);
      if (!sink.failure.empty()) {
        throw Error(method + " " + describeUrl(request.url) + ": " + sink.failure);
      }
      std::string detail = !bundle.failure.empty() ? bundle.failure
                           : errorText[0]          ? trim(errorText)
                                                   : curl_easy_strerror(rc);
      throw TransportError(method + " " + describeUrl(request.url) + ": " + detail,
                           rc == CURLE_OPERATION_TIMEDOUT);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (options.responseFile && response.status >= 200 && response.status < 300) {
      if (!sink.file) {
        // An empty answer still produces the (empty) file.
        sink.file = std::fopen(options.responseFile->c_str(), "wb");
        if (!sink.file) throw Error("cannot write the response body to " + *options.responseFile);
      }
      bool ok = std::fclose(sink.file) == 0;
      sink.file = nullptr;
      if (!ok) {
        std::remove(options.responseFile->c_str());
        throw Error("cannot write the response body to " + *options.responseFile);
      }
      response.bodyFile = options.responseFile;
    }
    return response;
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Pool>> pools_;
};

}  // namespace

std::shared_ptr<HttpTransport> defaultTransport() {
  // One transport for the whole process, so every client shares its pooled connections.
  static const std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace sdk
