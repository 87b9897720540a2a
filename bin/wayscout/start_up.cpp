#include "bin/wayscout/start_up.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "bin/core/Globals.h"
#include "bin/lib/nat/nat.h"
#include "bin/lib/spoke/Spoke.h"
#include "bin/wayscout/command_line.h"
#include "bin/wayscout/role_session.h"
#include "platform/common.h"
#include "platform/passkeep.h"
#include "platform/run_outcome.h"

namespace {

// The signals that end the password prompt. While the prompt waits, their handler only notes
// the signal and wakes the wait through a pipe (whichever thread it runs on), so that the
// terminal's settings are put back before the run ends.
constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
int wakePipe[2] = {-1, -1};
volatile std::sig_atomic_t promptSignal = 0;

extern "C" void notePromptSignal(int signal) {
  promptSignal = signal;
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
  errno = saved;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Catches the prompt's signals for its lifetime; the handlers before it are put back after.
class PromptSignals {
 public:
  PromptSignals() {
    promptSignal = 0;
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe for the password prompt");
    }
    struct sigaction caught {};
    caught.sa_handler = notePromptSignal;
    sigemptyset(&caught.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      ::sigaction(kPromptSignals[i], &caught, &before_[i]);
    }
  }
  ~PromptSignals() {
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      ::sigaction(kPromptSignals[i], &before_[i], nullptr);
    }
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

 private:
  struct sigaction before_[std::size(kPromptSignals)]{};
};

// What readLine read: the line (nullopt when nothing was read before the end of input, an error
// or a prompt signal) and whether its line end was read.
struct ReadLine {
  std::optional<std::string> line;
  bool ended = false;
};

// Reads one line from `fd`, byte by byte, so that nothing after the line end is consumed; stops
// early, with what it has, when a prompt signal arrives.
ReadLine readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return {};
    if (promptSignal != 0) return {};
    if (waits[0].revents == 0) continue;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {line.empty() ? std::nullopt : std::optional<std::string>(line), false};
    if (c == '\n') return {line, true};
    line += c;
  }
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The output path's checks; returns the status that ends the run, or nullopt to go on.
std::optional<int> settleOutputPath(const FinderArgs& args, const std::string& filepath) {
  auto log = toolshed::logger();
  if (filepath[0] == '/' || filepath[0] == '.') {
    log->error("Please remove the beginning \"/\" or a \".\" from backup_folder " +
               args.backup_folder);
    return 1;
  }
  // Only what is there is found; a path that cannot be examined (a folder on the way that may
  // not be searched, a loop of symbolic links) is an error, not a find.
  std::error_code error;
  const auto type = std::filesystem::symlink_status(filepath, error).type();
  if (type == std::filesystem::file_type::none) {
    log->error("  **Error** Cannot examine " + filepath + ": " + error.message());
    return 1;
  }
  if (type != std::filesystem::file_type::not_found) {
    log->info("- Found " + filepath);
    return 0;
  }
  const auto folder = std::filesystem::path(filepath).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  return std::nullopt;
}

int spokeRoad(const FinderArgs& args, const sdk::Client& ec2Client,
              const PasswordPrompt& askPassword) {
  const std::string controller_ip = *args.controller_ip;
  const std::optional<std::string>& username = args.controller_user;
  const std::string password = args.controller_password && !args.controller_password->empty()
                                   ? *args.controller_password
                                   : askPassword(kPasswordPrompt);
  std::string CID;
  try {
    CID = passkeep::get_orvanta_cid(controller_ip, username, password);
  } catch (const passkeep::LoginError& e) {
    // The login's message names the reason, never the password.
    toolshed::logger()->error("  **Error** Orvanta Controller login failed: {}", e.what());
    return 1;
  }
  const std::string controller_api_url =
      "https://" + controller_ip + (args.horizontal_scaling ? "/v2/api" : "/v1/api");
  if (args.horizontal_scaling) {
    Spoke::findHsSpokes(args, ec2Client, controller_api_url, CID, args.spoke_gw_name);
  } else {
    Spoke::findClassicSpokes(args, ec2Client, controller_api_url, CID, args.spoke_gw_name);
  }
  return RunOutcome().getStatus();
}

}  // namespace

std::string promptWithoutEcho(const std::string& prompt) {
  const PromptSignals signals;  // before echo goes off, so that no signal finds it off
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool ownTty = fd >= 0;
  const int in = ownTty ? fd : STDIN_FILENO;
  const int out = ownTty ? fd : STDERR_FILENO;

  termios saved{};
  const bool isTerminal = ::tcgetattr(in, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(in, TCSAFLUSH, &quiet);
  }
  writeAll(out, prompt);
  const ReadLine read = readLine(in);
  if (isTerminal) ::tcsetattr(in, TCSAFLUSH, &saved);
  // The line that a typed line end would have ended (a signal, the end of input, an error), so
  // that what follows starts on a line of its own.
  if (!read.ended) writeAll(out, "\n");
  if (ownTty) ::close(fd);
  if (const int signal = promptSignal; signal != 0) {
    throw std::runtime_error(std::string("the password prompt was interrupted by ") +
                             signalName(signal));
  }
  if (!read.line) throw std::runtime_error("no password was given at the prompt");
  return *read.line;
}

int wayscoutMain(const std::vector<std::string>& arguments, const PasswordPrompt& askPassword) {
  auto parsed = parseFinderArgs(arguments, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const FinderArgs& args = std::get<FinderArgs>(parsed);

  toolshed::Common::initLogLocation(args.backup_folder);
  toolshed::Common::logCommandOptions(commandLineText(arguments));

  RoleSessionResult result = start_aws_session(args.assume_role, args.profile);
  const auto* role = std::get_if<RoleSession>(&result);
  if (role == nullptr) return 1;  // start_aws_session has logged why
  const auto ec2Client = role->session.client("ec2", args.region);
  const auto s3Client = sdk::Session::fromProfile(args.profile).client("s3");

  const std::string filepath = args.backup_folder + "/" + args.output_test_config;
  if (!(args.subparser_name == "spoke" && args.info)) {
    if (const auto status = settleOutputPath(args, filepath)) return *status;
  }
  Globals::TEST_CONFIG = filepath;

  if (args.subparser_name == "natgw") {
    Nat::findNatGws(args, *ec2Client, s3Client.get());
    return 0;
  }
  return spokeRoad(args, *ec2Client, askPassword);
}
