// Peak memory of one S3 file transfer of 64 MiB each way through the libcurl transport: an
// upload (PutObject streamed from a file) and a download (GetObject streamed to a file), both
// against a local HTTP server on 127.0.0.1 in the same process that reads and writes in small
// pieces. Run under `/usr/bin/time -v` and read "Maximum resident set size": it should stay
// far below the file's size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"

namespace {

constexpr std::size_t kBytes = std::size_t{64} << 20;

// Answers two connections: the upload (its body read and dropped) and the download (kBytes of
// a pattern, written a piece at a time).
int serveTwo(std::thread& server) {
  int port = 0;
  const int listener = bench::listenOnLoopback(2, port);
  server = std::thread([listener] {
    for (int i = 0; i < 2; ++i) {
      int fd = ::accept(listener, nullptr, nullptr);
      std::string head;
      std::size_t length = 0;
      const std::size_t headEnd = bench::readHead(fd, head, length);
      std::size_t extra = head.size() - headEnd;
      char buffer[65536];
      if (head.rfind("PUT ", 0) == 0) {
        if (head.find("Expect: 100-continue") != std::string::npos) {
          bench::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        }
        while (extra < length) {
          ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          extra += static_cast<std::size_t>(n);
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nETag: \"bench\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        bench::sendAll(fd, answer.data(), answer.size());
      } else {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(kBytes) + "\r\nConnection: close\r\n\r\n";
        bench::sendAll(fd, answer.data(), answer.size());
        for (std::size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<char>('a' + i % 26);
        for (std::size_t sent = 0; sent < kBytes; sent += sizeof buffer) {
          if (!bench::sendAll(fd, buffer, sizeof buffer)) break;
        }
      }
      ::close(fd);
    }
    ::close(listener);
  });
  return port;
}

}  // namespace

int main() {
  const auto folder =
      std::filesystem::temp_directory_path() / ("transfer_memory." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto source = folder / "up.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string piece(1 << 20, 'x');
    for (std::size_t i = 0; i < kBytes; i += piece.size()) out.write(piece.data(), piece.size());
  }
  std::thread server;
  const int port = serveTwo(server);
  sdk::ResolvedEndpoint endpoint{"http://127.0.0.1:" + std::to_string(port), "us-east-1", true};
  sdk::ClientOptions options;
  options.maxAttempts = 1;
  sdk::Client s3(sdk::loadModel("s3"),
                 sdk::staticCredentials({"AKIDEXAMPLE", "bench-secret", "", {}}), endpoint,
                 "us-east-1", sdk::defaultTransport(), options);
  int status = 0;
  try {
    s3.uploadFile(source.string(), "bench-bucket", "big.bin");
    s3.downloadFile("bench-bucket", "big.bin", (folder / "down.bin").string());
    const auto size = std::filesystem::file_size(folder / "down.bin");
    std::printf("uploaded and downloaded %zu bytes each way, downloaded %ju\n", kBytes,
                static_cast<std::uintmax_t>(size));
    status = size == kBytes ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_memory: %s\n", e.what());
    status = 1;
  }
  server.join();
  std::filesystem::remove_all(folder);
  return status;
}
