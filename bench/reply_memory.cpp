// Peak memory of reading one large reply: a DescribeInstances reply of about `megabytes` MB (the
// first argument, 100 by default) is handed once, by an in-process transport, to
// sdk::Client::call; with "--http" as second argument it comes instead through the libcurl
// transport from a one-shot HTTP server on 127.0.0.1 in the same process (which holds its own
// copy of the reply). Run under `/usr/bin/time -v` and read "Maximum resident set size"; the
// program prints the reply's size and the number of instances read so the figure can be set
// against it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bench/bench_support.h"

namespace {

// One instance of a DescribeInstances reply as EC2 writes it; {n} is the instance's number.
const char* const kInstance = R"(
                <item>
                    <instanceId>i-0{n}</instanceId>
                    <imageId>ami-0abcdef1234567890</imageId>
                    <instanceState>
                        <code>16</code>
                        <name>running</name>
                    </instanceState>
                    <privateDnsName>ip-10-0-1-{n}.ec2.internal</privateDnsName>
                    <dnsName/>
                    <reason/>
                    <keyName>bench-key</keyName>
                    <amiLaunchIndex>0</amiLaunchIndex>
                    <productCodes/>
                    <instanceType>t3.micro</instanceType>
                    <launchTime>2024-05-01T12:00:00.000Z</launchTime>
                    <placement>
                        <availabilityZone>us-east-1a</availabilityZone>
                        <groupName/>
                        <tenancy>default</tenancy>
                    </placement>
                    <monitoring>
                        <state>disabled</state>
                    </monitoring>
                    <subnetId>subnet-0123456789abcdef0</subnetId>
                    <vpcId>vpc-0a1b2c3d4e5f60718</vpcId>
                    <privateIpAddress>10.0.1.17</privateIpAddress>
                    <sourceDestCheck>true</sourceDestCheck>
                    <groupSet>
                        <item>
                            <groupId>sg-0123456789abcdef0</groupId>
                            <groupName>bench-group</groupName>
                        </item>
                    </groupSet>
                    <architecture>x86_64</architecture>
                    <rootDeviceType>ebs</rootDeviceType>
                    <rootDeviceName>/dev/xvda</rootDeviceName>
                    <blockDeviceMapping>
                        <item>
                            <deviceName>/dev/xvda</deviceName>
                            <ebs>
                                <volumeId>vol-0{n}</volumeId>
                                <status>attached</status>
                                <attachTime>2024-05-01T12:00:01.000Z</attachTime>
                                <deleteOnTermination>true</deleteOnTermination>
                            </ebs>
                        </item>
                    </blockDeviceMapping>
                    <virtualizationType>hvm</virtualizationType>
                    <clientToken>bench-{n}</clientToken>
                    <tagSet>
                        <item>
                            <key>Name</key>
                            <value>bench-instance-{n}</value>
                        </item>
                        <item>
                            <key>team</key>
                            <value>network-tests</value>
                        </item>
                    </tagSet>
                    <hypervisor>xen</hypervisor>
                    <networkInterfaceSet>
                        <item>
                            <networkInterfaceId>eni-0{n}</networkInterfaceId>
                            <subnetId>subnet-0123456789abcdef0</subnetId>
                            <vpcId>vpc-0a1b2c3d4e5f60718</vpcId>
                            <description/>
                            <ownerId>123456789012</ownerId>
                            <status>in-use</status>
                            <macAddress>0e:00:00:00:00:01</macAddress>
                            <privateIpAddress>10.0.1.17</privateIpAddress>
                            <sourceDestCheck>true</sourceDestCheck>
                            <groupSet>
                                <item>
                                    <groupId>sg-0123456789abcdef0</groupId>
                                    <groupName>bench-group</groupName>
                                </item>
                            </groupSet>
                            <attachment>
                                <attachmentId>eni-attach-0{n}</attachmentId>
                                <deviceIndex>0</deviceIndex>
                                <status>attached</status>
                                <attachTime>2024-05-01T12:00:00.000Z</attachTime>
                                <deleteOnTermination>true</deleteOnTermination>
                            </attachment>
                            <privateIpAddressesSet>
                                <item>
                                    <privateIpAddress>10.0.1.17</privateIpAddress>
                                    <primary>true</primary>
                                </item>
                            </privateIpAddressesSet>
                        </item>
                    </networkInterfaceSet>
                    <ebsOptimized>false</ebsOptimized>
                </item>)";

// Builds one reservation whose instancesSet holds copies of kInstance, each with every {n}
// replaced by the instance's number, and keeps adding copies while the body plus the closing tail
// is still shorter than `bytes`. The reply therefore reaches at least `bytes` and overshoots by
// less than one copy. With `bytes` 0 no copy is added, `instances` stays 0 and the reply has an
// empty instancesSet.
std::string describeInstancesReply(std::size_t bytes, std::size_t& instances) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n"
      "    <requestId>" +
      std::string(bench::kRequestId) +
      "</requestId>\n"
      "    <reservationSet>\n"
      "        <item>\n"
      "            <reservationId>r-0123456789abcdef0</reservationId>\n"
      "            <ownerId>123456789012</ownerId>\n"
      "            <instancesSet>";
  // The template is copied into a std::string once, so each pass below copies a string rather than
  // re-reading the raw literal.
  const std::string item = kInstance;
  const std::string tail =
      "\n            </instancesSet>\n        </item>\n    </reservationSet>\n"
      "</DescribeInstancesResponse>\n";
  // Reserves close to the final size up front, so most appends while filling many megabytes do not
  // reallocate and copy the whole body.
  body.reserve(bytes + item.size() + tail.size());
  // `instances` is an out-parameter: it is reset here and counts the copies added, which main
  // later compares with what the client read back.
  instances = 0;
  // The tail is counted before it is appended, so the finished reply, tail included, is what
  // reaches `bytes`.
  while (body.size() + tail.size() < bytes) {
    char number[24];
    // Post-increment numbers the first instance 0 and leaves `instances` equal to the number of
    // copies; "%016zx" zero-pads to 16 hex digits, so instance 26 becomes 000000000000001a and its
    // id i-0000000000000000001a.
    std::snprintf(number, sizeof number, "%016zx", instances++);
    std::string one = item;
    bench::replaceAll(one, "{n}", number);
    body += one;
  }
  // Closes instancesSet, the reservation item, reservationSet and the root element after the last
  // instance.
  body += tail;
  return body;
}

// Hands its one reply over (moved, not copied) to the first request.
class OneReply : public sdk::HttpTransport {
 public:
  // Only status and body are set; the reply carries no headers.
  explicit OneReply(std::string body) {
    reply_.status = 200;
    reply_.body = std::move(body);
  }
  // Ignores the request and its options: whatever the client sends gets the one stored reply.
  sdk::HttpResponse send(const sdk::HttpRequest&, const sdk::HttpOptions&) override {
    // Moves the stored reply out, so the large body reaches the client without a second copy and
    // the transport stops holding it after the first request.
    return std::move(reply_);
  }

 private:
  sdk::HttpResponse reply_;
};

// Answers one request on 127.0.0.1 with `body`, then closes. Returns the port.
int serveOnce(std::string body, std::thread& server) {
  // Filled in by listenOnLoopback with the port the kernel picked.
  int port = 0;
  // Backlog 1 is enough because exactly one connection is accepted.
  const int listener = bench::listenOnLoopback(1, port);
  // The body is moved into the capture so the server thread owns the only copy; `mutable` is
  // needed for the swap that frees it at the end.
  server = std::thread([listener, body = std::move(body)]() mutable {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string request;
    std::size_t length = 0;
    // `length` comes back as the request's Content-Length, and `request` may already hold part of
    // the body past `headEnd`.
    const std::size_t headEnd = bench::readHead(fd, request, length);
    // The whole request is read (its small form body too), so closing does not reset the
    // connection before the client has read the answer.
    char buffer[65536];
    // `headEnd + length` is the full request size; reading stops early if the client closes or the
    // read fails.
    while (request.size() < headEnd + length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Content-Length tells the client where the reply ends, and Connection: close tells it not to
    // reuse the connection.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The body is sent only if the whole head got through.
    if (bench::sendAll(fd, head.data(), head.size())) bench::sendAll(fd, body.data(), body.size());
    ::close(fd);
    ::close(listener);
    // Swapping with an empty string releases the server's copy of the reply right after sending,
    // instead of when the thread's callable is destroyed.
    std::string().swap(body);
  });
  // The port is returned before the thread accepts, which is enough because the socket is already
  // listening and queues the client's connection.
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  // std::atol yields 0 for a non-numeric argument, which gives a reply with no instances.
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 100;
  std::size_t instances = 0;
  std::string body =
      describeInstancesReply(static_cast<std::size_t>(megabytes) * 1000 * 1000, instances);
  // The size is taken here because `body` is moved away in both branches below.
  const std::size_t size = body.size();
  const bool http = argc > 2 && std::string(argv[2]) == "--http";
  // Started only in --http mode; the joinable check after the call handles both modes.
  std::thread server;
  sdk::ResolvedEndpoint endpoint{"https://ec2.us-east-1.amazonaws.com", "us-east-1", false};
  std::shared_ptr<sdk::HttpTransport> transport;
  if (http) {
    // The default https endpoint is swapped for plain http on the loopback port, so the request
    // goes to serveOnce.
    endpoint.url = "http://127.0.0.1:" + std::to_string(serveOnce(std::move(body), server));
    transport = sdk::defaultTransport();
  } else {
    transport = std::make_shared<OneReply>(std::move(body));
  }
  // One attempt only: each transport here can answer a single request, so a retry would have
  // nothing to read.
  sdk::ClientOptions options;
  options.maxAttempts = 1;
  auto client = bench::ec2Client(transport, options, endpoint);
  // No parameters are passed, so the request carries only the action.
  sdk::Json reply = client->call("DescribeInstances");
  // Joined after the call returns, by which point the server has sent everything and freed its
  // copy.
  if (server.joinable()) server.join();
  // The canned reply has one reservation, so its Instances list holds every instance parsed.
  const std::size_t read = reply.at("Reservations").at(0).at("Instances").size();
  std::printf("reply %zu bytes, %zu instances, %zu read\n", size, instances, read);
  // Exit status 0 only when every instance written into the reply was read back.
  return read == instances ? 0 : 1;
}
