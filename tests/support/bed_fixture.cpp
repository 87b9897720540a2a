#include "tests/support/bed_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace testbed {

// A non-empty BED_PYTHON wins; otherwise the build-time interpreter is used, or python3 when the
// build left that empty.
std::string bedPython() {
  const char* p = std::getenv("BED_PYTHON");
  if (p && *p) return p;
  const std::string built = ORVANTA_BED_PYTHON;
  return built.empty() ? "python3" : built;
}

// An unset or empty SOURCE_DIR falls back to the build-time source folder.
std::string sourceDir() {
  const char* s = std::getenv("SOURCE_DIR");
  return s && *s ? s : ORVANTA_SOURCE_DIR;
}

std::string bedDir() {
  const char* d = std::getenv("BED_DIR");
  if (d && *d) return d;
  return sourceDir() + "/tests/bed";
}

namespace {

// Wraps s in single quotes for the shell, with each quote inside becoming '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the command through the shell and collects its standard output. status is the exit code, or
// -1 when the command ended by a signal. If popen fails, a default-constructed ScriptResult is
// returned.
ScriptResult runShell(const std::string& command) {
  ScriptResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

// Returns an empty string when the bed's Python can import the module; otherwise a message with
// the interpreter's combined output.
std::string cannotImport(const std::string& module) {
  ScriptResult probe =
      runShell(shellQuote(bedPython()) + " -c " + shellQuote("import " + module) + " 2>&1");
  if (probe.status == 0) return "";
  return bedPython() + " cannot import " + module + ": " + probe.output;
}

// script is relative to the source folder. A non-empty inputFile becomes standard input, and
// stderr is merged into the output.
ScriptResult runBedScript(const std::string& script, const std::string& inputFile) {
  std::string command =
      shellQuote(bedPython()) + " " + shellQuote((fs::path(sourceDir()) / script).string());
  if (!inputFile.empty()) command += " < " + shellQuote(inputFile);
  return runShell(command + " 2>&1");
}

// The state-file path is fixed before the fork so that parent and child agree on it; the parent
// then polls for that file.
Bed::Bed(const std::string& scenario) {
  std::string tmpl = (fs::temp_directory_path() / "orvanta-bed-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot make a temporary folder for the bed");
  dir_ = tmpl;
  const std::string stateFile = dir_ + "/state.json";
  const std::string script = bedDir() + "/bed.py";
  const std::string python = bedPython();
  const std::string log = dir_ + "/bed.log";

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, PR_SET_PDEATHSIG sends SIGTERM if the test process dies first. setpgid gives the
  // bed its own process group, so kill(-pid) can reach whatever it spawns. stdout and stderr both
  // go to bed.log, which the parent reads if the bed ends early. If execvp fails, the child exits
  // with 127.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setpgid(0, 0);
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    ::dup2(::fileno(stdout), 2);
    std::vector<std::string> args = {python,    script,       "serve", "--scenario",
                                     scenario,  "--state-file", stateFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }

  // Longer than the bed's own start deadline, so that a slow start ends with the bed's account.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // Polls every 50 ms. A child that has already exited is reported together with its log. A state
  // file that does not parse yet is taken as still being written and is read again on the next
  // round.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal or wait for it.
      pid_ = -1;
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      throw std::runtime_error("the test bed ended before it was ready:\n" + ss.str());
    }
    if (fs::exists(stateFile)) {
      std::ifstream in(stateFile);
      try {
        state_ = nlohmann::json::parse(in);
        return;
      } catch (const nlohmann::json::exception&) {
        // still being written
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the test bed did not come up within 180 seconds");
}

// Restores the environment first: each saved name gets back its value from before the first
// export, or is unset if it had none. Then SIGTERM is sent, with up to 10 s for the bed to exit,
// polled every 20 ms. After that the group and the process get SIGKILL, and the group is killed in
// every case. Errors removing the folder go into ec and are ignored.
Bed::~Bed() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);  // anything the bed left in its process group
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// at() throws if the state has no "env" object, and every value must be a string.
std::map<std::string, std::string> Bed::env() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : state_.at("env").items()) out[k] = v.get<std::string>();
  return out;
}

// Only the first export of a name saves its old value, so repeated exports still restore what was
// there before any of them.
void Bed::exportEnv() {
  for (const auto& [k, v] : env()) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

std::string Bed::motoEndpoint() const { return state_.at("endpoint").get<std::string>(); }
std::string Bed::proxyEndpoint() const { return state_.at("proxy_endpoint").get<std::string>(); }

void Bed::addFault(const nlohmann::json& fault) const {
  httpRequest("POST", proxyEndpoint() + "/__bed/faults", fault.dump());
}
// The fault is taken by value, so count is forced to 1 on a copy, not on the caller's object.
void Bed::failOnce(nlohmann::json fault) const {
  fault["count"] = 1;
  addFault(fault);
}

// Returns zero for an operation the proxy has no count for.
int Bed::proxyRequests(const std::string& op) const {
  const auto requests = stats().at("requests");
  return requests.contains(op) ? requests.at(op).get<int>() : 0;
}

// One body per call of op that the proxy's call log returns.
std::vector<std::string> Bed::proxyBodies(const std::string& op) const {
  const auto reply =
      nlohmann::json::parse(httpRequest("GET", proxyEndpoint() + "/__bed/calls?op=" + op));
  std::vector<std::string> bodies;
  for (const auto& call : reply.at("calls")) bodies.push_back(call.at("body").get<std::string>());
  return bodies;
}

void Bed::resetFaults() const { httpRequest("POST", proxyEndpoint() + "/__bed/reset", "{}"); }
std::string Bed::imdsEndpoint() const { return state_.at("imds_endpoint").get<std::string>(); }
std::string Bed::echoEndpoint() const { return state_.at("echo_endpoint").get<std::string>(); }
std::string Bed::caBundle() const { return state_.at("ca_bundle").get<std::string>(); }

void Bed::setImdsMode(const nlohmann::json& mode) const {
  httpRequest("POST", imdsEndpoint() + "/__bed/mode", mode.dump());
}

nlohmann::json Bed::stats() const {
  return nlohmann::json::parse(httpRequest("GET", proxyEndpoint() + "/__bed/stats"));
}

std::string Bed::httpRequest(const std::string& method, const std::string& url,
                             const std::string& body) {
  // url: http://127.0.0.1:PORT/path
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("bed control URL must be local: " + url);
  const auto slash = url.find('/', prefix.size());
  const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + url);
  }
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: " +
                    "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  // send may write part of the request, so the loop continues from where it stopped. A failed send
  // ends the loop and the reply is read anyway. MSG_NOSIGNAL keeps a closed socket from raising
  // SIGPIPE.
  for (size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // With HTTP/1.0 and Connection: close, the server ends its answer by closing, so reading to end
  // of stream gives the whole reply.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const auto headerEnd = reply.find("\r\n\r\n");
  if (reply.compare(0, 9, "HTTP/1.0 ") != 0 && reply.compare(0, 9, "HTTP/1.1 ") != 0)
    throw std::runtime_error("no HTTP answer from " + url);
  // The status is the three characters after "HTTP/1.x ". The payload is everything after the
  // first blank line, or empty if there is none. Any status outside 2xx throws with that payload.
  const int status = std::stoi(reply.substr(9, 3));
  const std::string payload = headerEnd == std::string::npos ? "" : reply.substr(headerEnd + 4);
  if (status / 100 != 2)
    throw std::runtime_error("bed control " + url + " answered " + std::to_string(status) + ": " + payload);
  return payload;
}

}  // namespace testbed
