// The lazy bucket listing: against moto with more objects than one page, and against literal
// service replies for the shapes moto does not send.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bin/lib/s3/s3.h"
#include "sdk/errors.h"
#include "tests/support/bucket_bed.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_transport.h"

using s3test::LogLine;
using s3test::warning;

namespace {

// This is the logger name under which the capture files the listing's lines; tests read only those
// lines.
const char* const kLogger = "orvanta_benchkit.bin.lib.s3";

// The listing is taken by value, and the range-for's begin() is its first pull. A listing moved in
// after some pulls goes on from where it stood.
std::vector<std::string> keysOf(FileListing listing) {
  std::vector<std::string> keys;
  for (const auto& object : listing) keys.push_back(object.key);
  return keys;
}

// One bucket with more objects under "many/" than the service puts in one page (1000), seeded
// once for the suite, past the proxy.
class PagedListingBed : public ::testing::Test {
 protected:
  // At 1012 keys, one page of 1000 fills and a second page holds the remaining 12.
  static constexpr int kObjects = 1012;

  static std::string manyKey(int i) {
    char name[32];
    // Five zero-padded digits make the key order equal the number order. The service lists keys in
    // order, so the listing yields manyKey(0), manyKey(1) and so on.
    std::snprintf(name, sizeof name, "many/%05d", i);
    return name;
  }

  void SetUp() override {
    // The client and bucket are static, so seeding happens once, on the suite's first SetUp. The
    // seeding client goes direct, so its PUTs are not counted by the proxy.
    if (!client_) {
      client_ = s3test::bedClient("s3");
      bucket_ = s3test::freshBucket(*client_);
      auto seeder = s3test::directClient("s3");
      std::vector<std::thread> workers;
      constexpr int kWorkers = 8;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, seeder] {
          // Worker w takes every eighth number starting at w, so each of the 1012 keys is put
          // exactly once.
          for (int i = w; i < kObjects; i += kWorkers) {
            seeder->call("PutObject", sdk::Json{{"Bucket", bucket_}, {"Key", manyKey(i)}});
          }
        });
      }
      for (auto& t : workers) t.join();
      // This key lies outside "many/" but contains "many"; only the empty-prefix case can see it.
      seeder->call("PutObject", sdk::Json{{"Bucket", bucket_}, {"Key", "other/many/x"}});
    }
    s3test::bed().resetFaults();
  }

  std::vector<LogLine> logged() const { return log_.linesOf(kLogger); }

  static inline std::shared_ptr<sdk::Client> client_;
  static inline std::string bucket_;
  testbed::ScratchDir scratch_{"orvanta-s3-test", testbed::ScratchDir::workInWithLog};
  sdk::ScopedClock clock_{std::make_shared<sdk::FakeClock>()};
  testbed::LogCapture log_;
};

TEST_F(PagedListingBed, WalksEveryPageWithTheContainsTest) {
  struct Case {
    std::string prefix, contains;
  };
  const Case cases[] = {
      {"many/", "7"},       // spread over both pages
      {"many/", ""},        // every key
      {"many/", "many/0"},  // at the start
      {"many/", "23"},      // in the middle or at the end
      {"", "many"},         // the whole bucket: "other/many/x" passes too
      {"many/", "MANY"},    // case-sensitive: nothing
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int i = 0; i < kObjects; ++i) {
      // The expected keys come from the same case-sensitive substring test that next() applies,
      // kept in listing order.
      if (manyKey(i).find(c.contains) != std::string::npos) want.push_back(manyKey(i));
    }
    if (c.prefix.empty() && std::string("other/many/x").find(c.contains) != std::string::npos) {
      want.push_back("other/many/x");
    }
    s3test::bed().resetFaults();
    EXPECT_EQ(keysOf(listAllFiles(client_.get(), bucket_, c.prefix, c.contains)), want)
        << c.prefix << " / " << c.contains;
    // Every case costs exactly two listing calls. Even 1013 keys fit in two pages, and a case that
    // matches nothing still walks both pages, because only a reply without a token ends the
    // listing.
    EXPECT_EQ(s3test::bed().proxyRequests("GET"), 2) << c.prefix << " / " << c.contains;
  }
  EXPECT_TRUE(logged().empty());
}

// Constructing the listing sends nothing. The first pull fetches page one, pulls two to 1000 are
// served from it, and pull 1001 fetches page two. The last 11 keys come from memory, and then the
// listing ends with no third call because morePages_ is false.
TEST_F(PagedListingBed, FetchesAPageOnlyWhenAPullNeedsIt) {
  FileListing listing = listAllFiles(client_.get(), bucket_, "many/");
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 0);

  auto first = listing.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->key, manyKey(0));
  EXPECT_TRUE(first->last_modified.is_string()) << first->last_modified.dump();
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1);

  for (int i = 1; i < 1000; ++i) ASSERT_EQ(listing.next()->key, manyKey(i));
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1);

  EXPECT_EQ(listing.next()->key, manyKey(1000));
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 2);

  int rest = 0;
  while (listing.next()) ++rest;
  EXPECT_EQ(rest, kObjects - 1001);
  EXPECT_FALSE(listing.next().has_value());  // ended for good
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 2);
}

TEST_F(PagedListingBed, AnEarlyStopSavesTheRemainingCalls) {
  {
    // Destroying the listing after ten pulls leaves the second page unfetched.
    FileListing listing = listAllFiles(client_.get(), bucket_);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(listing.next().has_value());
  }
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1);
}

// The first pull moves the listing from idle straight to done and logs the alert once. Later pulls
// return nullopt with no further line.
TEST(ListingTest, WithoutClientTheFirstPullLogsOneAlert) {
  testbed::ScratchDir scratch{"orvanta-s3-test", testbed::ScratchDir::workInWithLog};
  testbed::LogCapture log;
  FileListing listing = listAllFiles(nullptr, "bucket", "p/", "x");
  EXPECT_TRUE(log.linesOf(kLogger).empty());
  EXPECT_FALSE(listing.next().has_value());
  EXPECT_FALSE(listing.next().has_value());
  EXPECT_EQ(log.linesOf(kLogger),
            std::vector<LogLine>{warning("  **Alert** failed to listAllFiles - no access to S3.")});
}

TEST(ListingBed, AServiceErrorReachesThePullAndEndsTheListing) {
  auto s3 = s3test::bedClient("s3");
  FileListing listing = listAllFiles(s3.get(), "orvanta-no-such-bucket");
  // fetchPage marks the listing done before rethrowing, so the pull after the error returns
  // nullopt instead of asking again.
  try {
    listing.next();
    FAIL() << "no error";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "NoSuchBucket");
  }
  EXPECT_FALSE(listing.next().has_value());
}

// --- literal replies --------------------------------------------------------------------------

// `truncated` nullopt: a reply without the truncation flag.
std::string page(const std::vector<std::string>& keys, const std::string& token,
                 std::optional<bool> truncated) {
  // This builds a ListObjectsV2 reply body. An empty token leaves out NextContinuationToken, and a
  // nullopt flag leaves out IsTruncated; every key gets the same LastModified.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>p/</Prefix><KeyCount>" +
      std::to_string(keys.size()) + "</KeyCount><MaxKeys>1000</MaxKeys>";
  if (truncated)
    xml += std::string("<IsTruncated>") + (*truncated ? "true" : "false") + "</IsTruncated>";
  for (const auto& k : keys) {
    xml += "<Contents><Key>" + k +
           "</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><ETag>&quot;e&quot;</ETag>"
           "<Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  if (!token.empty()) xml += "<NextContinuationToken>" + token + "</NextContinuationToken>";
  return xml + "</ListBucketResult>";
}

class ScriptedListingTest : public ::testing::Test {
 protected:
  // The scripted transport answers with the queued replies in order and records each request, so
  // nothing goes over the network.
  std::shared_ptr<testbed::ScriptedTransport> transport_ =
      std::make_shared<testbed::ScriptedTransport>();
  std::shared_ptr<sdk::Client> s3_ = testbed::scriptedClient("s3", transport_);
  testbed::ScratchDir scratch_{"orvanta-s3-test", testbed::ScratchDir::workInWithLog};
  sdk::ScopedClock clock_{std::make_shared<sdk::FakeClock>()};
  testbed::LogCapture log_;
};

TEST_F(ScriptedListingTest, FollowsEachNewTokenAndSendsNoOtherField) {
  transport_->add(testbed::xmlReply(page({"p/a"}, "token-1", true)));
  // This reply has a token but no Contents. fetchPage leaves contents_ empty, and next() fetches
  // the following page within the same pull.
  transport_->add(testbed::xmlReply(page({}, "token-2", true)));  // no Contents, but a token
  transport_->add(testbed::xmlReply(page({"p/b", "p/c"}, "", false)));

  FileListing listing = listAllFiles(s3_.get(), "b", "p/");
  EXPECT_TRUE(transport_->requests().empty());
  auto first = listing.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->key, "p/a");
  EXPECT_EQ(first->last_modified, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(transport_->requests().size(), 1u);
  // Draining the moved listing needs two more calls, one for the empty page and one for the last
  // page.
  EXPECT_EQ(keysOf(std::move(listing)), (std::vector<std::string>{"p/b", "p/c"}));

  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 3u);
  using Query = std::map<std::string, std::string>;
  // The keys are asked for URL-encoded (and decoded by the client).
  EXPECT_EQ(testbed::queryOf(requests[0].url),
            (Query{{"list-type", "2"}, {"prefix", "p/"}, {"encoding-type", "url"}}));
  // request_ holds only Bucket, Prefix and the newest token. The client adds list-type and
  // encoding-type, and each request carries the token of the reply just before it.
  EXPECT_EQ(testbed::queryOf(requests[1].url), (Query{{"list-type", "2"},
                                                      {"prefix", "p/"},
                                                      {"encoding-type", "url"},
                                                      {"continuation-token", "token-1"}}));
  EXPECT_EQ(testbed::queryOf(requests[2].url), (Query{{"list-type", "2"},
                                                      {"prefix", "p/"},
                                                      {"encoding-type", "url"},
                                                      {"continuation-token", "token-2"}}));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url.substr(0, r.url.find('?')), "http://aws.scripted.test/b");
  }
}

// In every case the first reply has a token and the second has none. Exactly two requests are sent
// whatever the flags, including a token beside a false flag.
TEST_F(ScriptedListingTest, OnlyTheTokenDecidesWhetherAnotherPageIsFetched) {
  struct Case {
    const char* name;
    std::optional<bool> firstFlag;  // of a first reply that carries the token "t1"
    std::optional<bool> lastFlag;   // of a second reply without token
  };
  const Case cases[] = {
      {"token with the flag true, last reply flagged true", true, true},
      {"token with the flag false", false, false},
      {"token without the flag, last reply without it", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<testbed::ScriptedTransport>();
    const auto s3 = testbed::scriptedClient("s3", transport);
    transport->add(testbed::xmlReply(page({"p/a"}, "t1", c.firstFlag)));
    transport->add(testbed::xmlReply(page({"p/b"}, "", c.lastFlag)));
    EXPECT_EQ(keysOf(listAllFiles(s3.get(), "b", "p/")), (std::vector<std::string>{"p/a", "p/b"}))
        << c.name;
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(testbed::queryOf(requests[1].url).at("continuation-token"), "t1") << c.name;
  }
}

TEST_F(ScriptedListingTest, ATokenHandedBackAgainEndsTheListingWithAnError) {
  transport_->add(testbed::xmlReply(page({"p/a"}, "t1", true)));
  transport_->add(testbed::xmlReply(page({"p/b"}, "t2", false)));
  // The third reply hands back "t1". fetchPage has already replaced contents_ with "p/c" when the
  // repeated insert fails, then marks the listing done and throws. So "p/c" is never yielded and
  // the fourth reply is never asked for.
  transport_->add(testbed::xmlReply(page({"p/c"}, "t1", true)));
  transport_->add(testbed::xmlReply(page({"p/d"}, "", false)));

  FileListing listing = listAllFiles(s3_.get(), "b", "p/");
  std::vector<std::string> keys;
  try {
    while (auto object = listing.next()) keys.push_back(object->key);
    FAIL() << "the listing ended without an error";
  } catch (const sdk::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("\"t1\" a second time"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "p/b"}));
  EXPECT_EQ(transport_->requests().size(), 3u);
  EXPECT_FALSE(listing.next().has_value());
}

TEST_F(ScriptedListingTest, AReplyWithoutTokenIsTheLastWhateverItsTruncationFlag) {
  // The flag says truncated, but without a token this is the last page: one request.
  transport_->add(testbed::xmlReply(page({"p/a", "p/b"}, "", true)));
  EXPECT_EQ(keysOf(listAllFiles(s3_.get(), "b", "p/")), (std::vector<std::string>{"p/a", "p/b"}));
  EXPECT_EQ(transport_->requests().size(), 1u);
}

TEST_F(ScriptedListingTest, APageWithNoMatchingKeyIsPassedWithinTheSamePull) {
  transport_->add(testbed::xmlReply(page({"p/a", "p/b"}, "t1", true)));
  transport_->add(testbed::xmlReply(page({"p/c"}, "t2", true)));
  transport_->add(testbed::xmlReply(page({"p/xc", "p/d", "p/c-x"}, "", false)));

  // With contains "c", the first page matches nothing, so the first pull fetches a second page.
  // "p/d" is then skipped, while "p/xc" and "p/c-x" both contain "c".
  FileListing listing = listAllFiles(s3_.get(), "b", "p/", "c");
  auto first = listing.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->key, "p/c");
  EXPECT_EQ(transport_->requests().size(), 2u);
  EXPECT_EQ(keysOf(std::move(listing)), (std::vector<std::string>{"p/xc", "p/c-x"}));
  EXPECT_EQ(transport_->requests().size(), 3u);
}

TEST_F(ScriptedListingTest, AnEmptyPrefixListsTheWholeBucket) {
  transport_->add(testbed::xmlReply(page({"a", "b/c"}, "", false)));
  EXPECT_EQ(keysOf(listAllFiles(s3_.get(), "b")), (std::vector<std::string>{"a", "b/c"}));
  using Query = std::map<std::string, std::string>;
  const auto q = testbed::queryOf(transport_->requests().at(0).url);
  // Either form is accepted, an empty prefix parameter or none at all, since both list the whole
  // bucket.
  EXPECT_TRUE(q == (Query{{"list-type", "2"}, {"prefix", ""}, {"encoding-type", "url"}}) ||
              q == (Query{{"list-type", "2"}, {"encoding-type", "url"}}))
      << ::testing::PrintToString(q);
}

TEST_F(ScriptedListingTest, AnEmptyBucketNameFailsAtTheFirstPullAndSendsNothing) {
  // An empty name is a value, not an absent one: it goes to the SDK, which refuses it rather
  // than send a request that would list the account's buckets in place of the bucket's objects.
  FileListing listing = listAllFiles(s3_.get(), "", "p/");
  EXPECT_THROW(listing.next(), sdk::Error);
  EXPECT_FALSE(listing.next().has_value());
  // deleteFolder fails at its listing's first pull, before any key is logged. downloadAllFiles
  // logs its header first and then fails the same way, as the expected log line shows.
  EXPECT_THROW(deleteFolder(s3_.get(), "", "p/"), sdk::Error);
  EXPECT_THROW(downloadAllFiles(s3_.get(), std::string(), "vpc-1", "dl"), sdk::Error);
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_EQ(log_.linesOf(kLogger),
            std::vector<LogLine>{s3test::info("- Download S3 /vpc-1 to dl/vpc-1")});
}

}  // namespace
