// Uploads, folder deletion and downloads against moto through the test bed.
#include "bin/lib/s3/s3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "sdk/errors.h"
#include "tests/support/bucket_bed.h"

namespace fs = std::filesystem;
using s3test::info;
using s3test::LogLine;
using s3test::warning;

namespace {

// Every test gets the fixture's fresh bucket, a scratch working folder with its own log, and
// request counts and `Globals::dry_run` reset in SetUp, so no test sees another's objects or
// lines.
class BucketBed : public s3test::BucketFixture {};

// --- uploads
// --------------------------------------------------------------------------------------

TEST_F(BucketBed, UploadFilePutsTheFileUnderItsPathBelowTheBaseFolder) {
  // The local file is `backupdir` + "/" + `relative_path`, and the key is `relative_path` alone:
  // for {"base", "x/test.config"} the file is "base/x/test.config" but the key is "x/test.config".
  struct Case {
    std::string backupdir, relative_path, localPath, key;
  };
  const Case cases[] = {
      {".", "b/log/orvanta_benchkit.log", "./b/log/orvanta_benchkit.log",
       "b/log/orvanta_benchkit.log"},
      {".", "backup/orvanta-test-ec2-key-pair-vpc-1.pem",
       "./backup/orvanta-test-ec2-key-pair-vpc-1.pem",
       "backup/orvanta-test-ec2-key-pair-vpc-1.pem"},
      {"base", "x/test.config", "base/x/test.config", "x/test.config"},
  };
  std::vector<LogLine> want;
  for (const auto& c : cases) {
    // Each file's text names its own key, so `objectText` can tell every stored object apart.
    testbed::writeFile(c.localPath, "text of " + c.key);
    uploadFile(s3_.get(), c.backupdir, c.relative_path, bucket_);
    // Each upload logs two info lines: a heading with the local path, then the path with its
    // bucket/key target.
    want.push_back(info("- Upload " + c.localPath + " to S3"));
    want.push_back(info("  " + c.localPath + " to " + bucket_ + "/" + c.key));
  }
  EXPECT_EQ(logged(), want);
  // Counts start at zero from SetUp, so the three PUTs are exactly one per case.
  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 3);
  std::set<std::string> keys;
  for (const auto& c : cases) keys.insert(c.key);
  EXPECT_EQ(bucketKeys(), keys);
  for (const auto& c : cases) EXPECT_EQ(objectText(c.key), "text of " + c.key);
}

// Without a client an upload logs nothing at all; with a client but no bucket name it logs its
// heading and then the alert, whether or not it is a dry run.
TEST_F(BucketBed, NoClientMeansNothingAndNoBucketNameMeansAnAlert) {
  testbed::writeFile("f.txt", "x");
  testbed::writeFile("tree/f.txt", "x");
  using Upload = std::function<void(sdk::Client*, const std::optional<std::string>&)>;
  const Upload file = [](sdk::Client* c, const std::optional<std::string>& b) {
    uploadFile(c, ".", "f.txt", b);
  };
  const Upload folder = [](sdk::Client* c, const std::optional<std::string>& b) {
    uploadAllFiles(c, ".", "tree", b);
  };
  struct Case {
    const char* name;
    Upload upload;
    bool withClient;
    std::optional<std::string> bucket;
    bool dryRun;
    std::vector<LogLine> want;
  };
  // For uploads this alert is logged at info level; the download alert in DownloadEdgeCases is a
  // warning.
  const LogLine alert = info("  **Alert** failed to read S3 bucket name for upload");
  const Case cases[] = {
      {"file, no client, no bucket", file, false, std::nullopt, false, {}},
      {"file, no client", file, false, bucket_, false, {}},
      {"file, no client, dry run", file, false, bucket_, true, {}},
      {"file, no bucket", file, true, std::nullopt, false, {info("- Upload ./f.txt to S3"), alert}},
      {"file, no bucket, dry run",
       file,
       true,
       std::nullopt,
       true,
       {info("- Upload ./f.txt to S3"), alert}},
      {"folder, no client, no bucket", folder, false, std::nullopt, false, {}},
      {"folder, no client", folder, false, bucket_, false, {}},
      {"folder, no bucket",
       folder,
       true,
       std::nullopt,
       false,
       {info("- Upload ./tree to S3"), alert}},
      {"folder, no bucket, dry run",
       folder,
       true,
       std::nullopt,
       true,
       {info("- Upload ./tree to S3"), alert}},
  };
  for (const auto& c : cases) {
    // Taking the log size before each case lets `loggedSince` compare that case's lines alone.
    const std::size_t mark = logged().size();
    // `dry_run` is a process-wide global, so it is set just for the one call and cleared right
    // after; TearDown clears it too if a call throws first.
    Globals::dry_run = c.dryRun;
    c.upload(c.withClient ? s3_.get() : nullptr, c.bucket);
    Globals::dry_run = false;
    EXPECT_EQ(loggedSince(mark), c.want) << c.name;
  }
  // None of the nine cases reaches the service.
  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 0);
  EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(BucketBed, DryRunLogsTheLinesOfARealRunAndSendsNothing) {
  testbed::writeFile("b/log/orvanta_benchkit.log", "log");
  testbed::writeFile("tree/a.txt", "a");
  testbed::writeFile("tree/sub/b.txt", "b");
  // One file plus a folder of two files, so a real run sends three PUTs.
  const auto run = [&] {
    uploadFile(s3_.get(), ".", "b/log/orvanta_benchkit.log", bucket_);
    uploadAllFiles(s3_.get(), ".", "tree", bucket_);
  };

  Globals::dry_run = true;
  run();
  // The missing file's lines are still logged in a dry run and no error is raised, because nothing
  // is opened.
  uploadFile(s3_.get(), ".", "missing/file.txt", bucket_);  // not read in a dry run
  Globals::dry_run = false;
  const auto dry = logged();
  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 0);

  run();
  // Only the lines of the real run, which come after every dry-run line.
  const auto real = loggedSince(dry.size());
  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 3);
  // The dry run has two more lines: the heading and the target line of the missing file.
  ASSERT_EQ(dry.size(), real.size() + 2);
  // Dry and real runs must log the same lines in the same order, folder walk included.
  EXPECT_EQ(
      std::vector<LogLine>(dry.begin(), dry.begin() + static_cast<std::ptrdiff_t>(real.size())),
      real);
  EXPECT_EQ(dry.back(), info("  ./missing/file.txt to " + bucket_ + "/missing/file.txt"));
  EXPECT_EQ(bucketKeys(),
            (std::set<std::string>{"b/log/orvanta_benchkit.log", "tree/a.txt", "tree/sub/b.txt"}));
}

TEST_F(BucketBed, FailedTransfersReachTheCallerAfterTheirLines) {
  testbed::writeFile("f.txt", "x");
  struct Case {
    const char* name;
    std::string relative_path;
    std::string bucket;
    std::vector<LogLine> want;
  };
  const Case cases[] = {
      {"missing file",
       "nothing/here.txt",
       bucket_,
       {info("- Upload ./nothing/here.txt to S3"),
        info("  ./nothing/here.txt to " + bucket_ + "/nothing/here.txt")}},
      // An empty name is a value: it is logged and goes to the service.
      {"empty bucket name",
       "f.txt",
       "",
       {info("- Upload ./f.txt to S3"), info("  ./f.txt to /f.txt")}},
      {"missing bucket",
       "f.txt",
       "orvanta-no-such-bucket",
       {info("- Upload ./f.txt to S3"), info("  ./f.txt to orvanta-no-such-bucket/f.txt")}},
  };
  for (const auto& c : cases) {
    const std::size_t mark = logged().size();
    // The error reaches the caller only after both lines of the upload have been logged.
    EXPECT_THROW(uploadFile(s3_.get(), ".", c.relative_path, c.bucket), sdk::Error) << c.name;
    EXPECT_EQ(loggedSince(mark), c.want) << c.name;
  }
  EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(BucketBed, FolderUploadWalksTopDownAndKeepsSubFolderNames) {
  testbed::writeFile("tree/top.txt", "top");
  testbed::writeFile("tree/.hidden", "hidden");
  testbed::writeFile("tree/sub/mid.txt", "mid");
  testbed::writeFile("tree/sub/deep/low.txt", "low");
  testbed::writeFile("tree/other/o.txt", "o");
  testbed::writeFile("outside/x.txt", "outside");
  testbed::writeFile("outside/y.txt", "outside too");
  // The folder link leads to two files, outside/x.txt and outside/y.txt; neither may appear under
  // tree/linkdir.
  fs::create_directory_symlink("../outside", "tree/linkdir");  // not entered
  fs::create_symlink("../outside/x.txt", "tree/linkfile");     // uploaded like a file

  uploadAllFiles(s3_.get(), ".", "tree", bucket_);

  const auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), info("- Upload ./tree to S3"));
  std::vector<std::string> order;  // the files in the order of their lines
  // Starts at 1 to pass over the heading line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& m = lines[i].message;
    ASSERT_EQ(lines[i].level, "info");
    // `rfind` with position 0 only matches at the start, so this checks that the message begins
    // with "  ./tree/".
    ASSERT_EQ(m.rfind("  ./tree/", 0), 0u) << m;
    // Takes the text between the two leading spaces and " to ": "  ./tree/top.txt to
    // b/tree/top.txt" gives "./tree/top.txt", and `substr(2)` drops "./" to give the key.
    const std::string path = m.substr(2, m.find(" to ") - 2);
    EXPECT_EQ(m, "  " + path + " to " + bucket_ + "/" + path.substr(2)) << m;
    order.push_back(path.substr(2));
  }
  // Six files: three at the top (the hidden one and the file link included) and one in each of
  // sub, sub/deep and other.
  ASSERT_EQ(order.size(), 6u);
  // The top folder's own files first, in any order; then each sub-folder's tree as a block, a
  // folder's files before its sub-folders'.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3),
            (std::set<std::string>{"tree/top.txt", "tree/.hidden", "tree/linkfile"}));
  // Sub-folders may come in either order, but each one's whole tree is contiguous, with
  // sub/mid.txt ahead of sub/deep/low.txt.
  const std::vector<std::string> tail(order.begin() + 3, order.end());
  const std::vector<std::string> subFirst = {"tree/sub/mid.txt", "tree/sub/deep/low.txt",
                                             "tree/other/o.txt"};
  const std::vector<std::string> otherFirst = {"tree/other/o.txt", "tree/sub/mid.txt",
                                               "tree/sub/deep/low.txt"};
  EXPECT_TRUE(tail == subFirst || tail == otherFirst) << ::testing::PrintToString(tail);

  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 6);
  EXPECT_EQ(bucketKeys(), std::set<std::string>(order.begin(), order.end()));
  // The file link is followed: its object holds the text of outside/x.txt.
  EXPECT_EQ(objectText("tree/linkfile"), "outside");
  EXPECT_EQ(objectText("tree/sub/deep/low.txt"), "low");
}

// Joining "./" + "tree/" + "/" + name gives "tree//a.txt" for top-level files, while sub-folder
// files get single slashes; the keys keep the doubled slash.
TEST_F(BucketBed, FolderPathEndingInASlashDoublesItForTheTopFiles) {
  testbed::writeFile("tree/a.txt", "a");
  testbed::writeFile("tree/sub/b.txt", "b");

  uploadAllFiles(s3_.get(), ".", "tree/", bucket_);

  EXPECT_EQ(logged(), (std::vector<LogLine>{
                          info("- Upload ./tree/ to S3"),
                          info("  ./tree//a.txt to " + bucket_ + "/tree//a.txt"),
                          info("  ./tree/sub/b.txt to " + bucket_ + "/tree/sub/b.txt"),
                      }));
  EXPECT_EQ(bucketKeys(), (std::set<std::string>{"tree//a.txt", "tree/sub/b.txt"}));
}

TEST_F(BucketBed, FolderUploadOfNothingToWalkLogsOnlyItsHeading) {
  fs::create_directories("empty");
  testbed::writeFile("plain.txt", "a file, not a folder");
  // An empty folder, a path that does not exist and a plain file all log only the heading, raise
  // nothing and send nothing.
  for (const std::string path : {"empty", "missing", "plain.txt"}) {
    const std::size_t mark = logged().size();
    uploadAllFiles(s3_.get(), ".", path, bucket_);
    EXPECT_EQ(loggedSince(mark), std::vector<LogLine>{info("- Upload ./" + path + " to S3")})
        << path;
  }
  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 0);
}

TEST_F(BucketBed, FolderUploadEndsAtTheFirstFileThatFails) {
  testbed::writeFile("tree/t.txt", "t");
  fs::create_directories("tree/sub/deeper");
  // The dangling link is listed among sub's files, which come before sub/deeper's, so the walk
  // reaches it before d.txt.
  fs::create_symlink("nowhere", "tree/sub/zz");  // a dangling link: a file that cannot be read
  testbed::writeFile("tree/sub/deeper/d.txt", "d");

  // After zz fails, deeper/d.txt is never tried: it has no line and no key.
  EXPECT_THROW(uploadAllFiles(s3_.get(), ".", "tree", bucket_), sdk::Error);

  EXPECT_EQ(logged(), (std::vector<LogLine>{
                          info("- Upload ./tree to S3"),
                          info("  ./tree/t.txt to " + bucket_ + "/tree/t.txt"),
                          info("  ./tree/sub/zz to " + bucket_ + "/tree/sub/zz"),
                      }));
  EXPECT_EQ(bucketKeys(), std::set<std::string>{"tree/t.txt"});
}

// --- folder deletion
// --------------------------------------------------------------------------------

TEST_F(BucketBed, DeleteFolderTakesTheFolderKeyAsAPlainPrefix) {
  // "fx/d" shares the text "f" with the f folder without being inside it.
  const std::vector<std::string> all = {"f/a", "f/b/c", "fx/d", "g/e"};
  struct Case {
    std::string folder_key;
    std::vector<std::string> deleted;  // in listing order
  };
  // The folder key is matched as a raw prefix: "f" also takes "fx/d", "f/" does not, "" takes
  // every key and "zzz" takes none.
  const Case cases[] = {
      {"f", {"f/a", "f/b/c", "fx/d"}},
      {"f/", {"f/a", "f/b/c"}},
      {"", {"f/a", "f/b/c", "fx/d", "g/e"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    // Reseeding restores what the last case deleted; the seeding PUTs also go through the proxy,
    // so the counts are reset after it.
    for (const auto& key : all) putObject(key, key);
    s3test::bed().resetFaults();
    const std::size_t mark = logged().size();

    deleteFolder(s3_.get(), bucket_, c.folder_key);

    std::vector<LogLine> want;
    std::set<std::string> left(all.begin(), all.end());
    // Each deleted key is logged as one info line, two spaces and the key, in listing order.
    for (const auto& key : c.deleted) {
      want.push_back(info("  " + key));
      left.erase(key);
    }
    EXPECT_EQ(loggedSince(mark), want) << c.folder_key;
    // One DELETE request per key, none for an empty match.
    EXPECT_EQ(s3test::bed().proxyRequests("DELETE"), static_cast<int>(c.deleted.size()));
    EXPECT_EQ(bucketKeys(), left) << c.folder_key;
  }
}

TEST_F(BucketBed, DeleteFolderInADryRunListsAndLogsButDeletesNothing) {
  for (const std::string key : {"f/a", "f/b/c", "g/e"}) putObject(key, key);
  s3test::bed().resetFaults();
  Globals::dry_run = true;

  deleteFolder(s3_.get(), bucket_, "f/");

  EXPECT_EQ(logged(), (std::vector<LogLine>{info("  f/a"), info("  f/b/c")}));
  // A dry run still sends its one listing request, but no DELETE.
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1);
  EXPECT_EQ(s3test::bed().proxyRequests("DELETE"), 0);
  EXPECT_EQ(bucketKeys(), (std::set<std::string>{"f/a", "f/b/c", "g/e"}));
}

TEST_F(BucketBed, DeleteFolderWithoutClientLogsOnlyTheListingAlert) {
  // A null client ends the deletion at the listing step with a warning and no request.
  deleteFolder(nullptr, bucket_, "f/");
  EXPECT_EQ(logged(),
            std::vector<LogLine>{warning("  **Alert** failed to listAllFiles - no access to S3.")});
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 0);
}

// --- downloads
// --------------------------------------------------------------------------------------

enum class Outcome { kDownloaded, kSkipped, kUnsafe };

// One seeded key and what `downloadAllFiles` is expected to do with it; `localFile` is empty
// unless the key is downloaded.
struct SeededKey {
  std::string key;
  Outcome outcome;
  std::string localFile;  // below the working folder, for kDownloaded
};

// What one VPC folder of the bucket holds, and what becomes of each key.
std::vector<SeededKey> vpcFolder() {
  // The skipped suffixes match case-sensitively and only at the end: "g.LOG", "h.Backup" and
  // "f.log.old" are downloaded. Keys ending in "/" are passed over, and keys with ".." segments or
  // with "/" right after the prefix are refused with an alert.
  std::vector<SeededKey> keys = {
      {"backups/vpc-1/a.txt", Outcome::kDownloaded, "dl/vpc-1/a.txt"},
      {"backups/vpc-1/x/y/b.txt", Outcome::kDownloaded, "dl/vpc-1/x/y/b.txt"},
      {"backups/vpc-1/c.log", Outcome::kSkipped, ""},
      {"backups/vpc-1/d.tfstate", Outcome::kSkipped, ""},
      {"backups/vpc-1/e.backup", Outcome::kSkipped, ""},
      {"backups/vpc-1/x/run.log", Outcome::kSkipped, ""},
      {"backups/vpc-1/f.log.old", Outcome::kDownloaded, "dl/vpc-1/f.log.old"},
      {"backups/vpc-1/g.LOG", Outcome::kDownloaded, "dl/vpc-1/g.LOG"},
      {"backups/vpc-1/h.Backup", Outcome::kDownloaded, "dl/vpc-1/h.Backup"},
      {"backups/vpc-1/", Outcome::kSkipped, ""},  // folder markers
      {"backups/vpc-1/sub/", Outcome::kSkipped, ""},
      {"backups/vpc-1/../escape.txt", Outcome::kUnsafe, ""},
      {"backups/vpc-1/x/../../escape2.txt", Outcome::kUnsafe, ""},
      {"backups/vpc-1//abs.txt", Outcome::kUnsafe, ""},
      {"backups/vpc-1/y/..", Outcome::kUnsafe, ""},
  };
  // Expected log lines are built in this order, so it must be the order in which the listing hands
  // the keys out.
  std::sort(keys.begin(), keys.end(),
            [](const SeededKey& a, const SeededKey& b) { return a.key < b.key; });  // S3's order
  return keys;
}

// "vpc-10" begins with the text "vpc-1", and "elsewhere/vpc-1" has the right VPC under another top
// folder; neither may be downloaded.
const std::vector<std::string> kOtherFolders = {"backups/vpc-10/z.txt", "backups/vpc-2/other.txt",
                                                "elsewhere/vpc-1/a.txt"};

// Logged at warning level for every refused key, in the same place in the listing as the key.
std::string unsafeAlert(const std::string& key) {
  return "  **Alert** skipped S3 key that leads outside the download folder: " + key;
}

TEST_F(BucketBed, DownloadAllFilesMirrorsTheVpcFolderAndPassesOverTheRest) {
  std::vector<std::string> seeds = kOtherFolders;
  for (const auto& k : vpcFolder()) seeds.push_back(k.key);
  // Seeded with boto3 so the dot-segment keys reach the bucket as written, independently of the
  // client under test.
  putObjectsWithBoto3(seeds);
  // The VPC folder exists beforehand; the download adds to it and leaves keep.txt alone.
  testbed::writeFile("dl/vpc-1/keep.txt", "kept");  // an existing folder is used as it is
  // Zeroes the counts after seeding so the final GET count covers only the download.
  s3test::bed().resetFaults();

  downloadAllFiles(s3_.get(), bucket_, "vpc-1", "dl");

  std::vector<LogLine> want = {info("- Download S3 " + bucket_ + "/vpc-1 to dl/vpc-1")};
  std::set<std::string> files = {"dl/vpc-1/keep.txt"};
  int downloads = 0;
  // Expected lines: a warning for each unsafe key, an info line with the key for each download,
  // nothing for skipped keys.
  for (const auto& k : vpcFolder()) {
    if (k.outcome == Outcome::kUnsafe) want.push_back(warning(unsafeAlert(k.key)));
    if (k.outcome != Outcome::kDownloaded) continue;
    want.push_back(info("  " + k.key));
    files.insert(k.localFile);
    ++downloads;
  }
  EXPECT_EQ(logged(), want);
  // `filesBelow` lists only regular, non-link files, so an escaped download would show here as an
  // extra path.
  EXPECT_EQ(testbed::filesBelow("."), files);  // nothing landed outside dl/vpc-1
  for (const auto& k : vpcFolder()) {
    if (k.outcome == Outcome::kDownloaded) {
      // The boto3 seeding stored each key's own name as its body.
      EXPECT_EQ(testbed::readFile(k.localFile), k.key);
    }
  }
  EXPECT_EQ(testbed::readFile("dl/vpc-1/keep.txt"), "kept");
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1 + downloads);  // one listing page, one per object
}

TEST_F(BucketBed, DownloadInADryRunListsAndLogsButMakesAndFetchesNothing) {
  std::vector<std::string> seeds;
  for (const auto& k : vpcFolder()) seeds.push_back(k.key);
  putObjectsWithBoto3(seeds);

  // The real run comes first so its lines can be compared with the dry run's.
  downloadAllFiles(s3_.get(), bucket_, "vpc-1", "real");
  const auto real = logged();
  s3test::bed().resetFaults();
  Globals::dry_run = true;

  downloadAllFiles(s3_.get(), bucket_, "vpc-1", "real");

  const auto dry = loggedSince(real.size());
  // A dry run logs exactly what a real run logs, unsafe-key warnings included.
  EXPECT_EQ(dry, real);
  ASSERT_FALSE(dry.empty());
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1);  // the listing only
  // `dry_run` is still set here, so the target folder is not created; TearDown clears the flag.
  downloadAllFiles(s3_.get(), bucket_, "vpc-1", "dry");
  EXPECT_FALSE(fs::exists("dry"));
}

TEST_F(BucketBed, DownloadEdgeCases) {
  putObject("backups/vpc-1/a.txt", "a");
  s3test::bed().resetFaults();
  struct Case {
    const char* name;
    bool withClient;
    std::optional<std::string> bucket;
    std::string vpc;
    bool dryRun;
    std::vector<LogLine> want;
    bool targetMade;
  };
  // Without a bucket name only the warning is logged and no folder is made; with a name the
  // heading comes first and the target folder is made, even when the listing is empty or cannot be
  // made for want of a client.
  const Case cases[] = {
      {"no bucket name",
       true,
       std::nullopt,
       "vpc-1",
       false,
       {warning("  **Alert** failed to read S3 bucket name for download")},
       false},
      {"no bucket name, dry run",
       true,
       std::nullopt,
       "vpc-1",
       true,
       {warning("  **Alert** failed to read S3 bucket name for download")},
       false},
      {"empty listing",
       true,
       bucket_,
       "vpc-9",
       false,
       {info("- Download S3 " + bucket_ + "/vpc-9 to t/vpc-9")},
       true},
      {"no client",
       false,
       bucket_,
       "vpc-1",
       false,
       {info("- Download S3 " + bucket_ + "/vpc-1 to t/vpc-1"),
        warning("  **Alert** failed to listAllFiles - no access to S3.")},
       true},
  };
  for (const auto& c : cases) {
    // Removing "t" before each case makes `targetMade` reflect only that case.
    fs::remove_all("t");
    const std::size_t mark = logged().size();
    Globals::dry_run = c.dryRun;
    downloadAllFiles(c.withClient ? s3_.get() : nullptr, c.bucket, c.vpc, "t");
    Globals::dry_run = false;
    EXPECT_EQ(loggedSince(mark), c.want) << c.name;
    EXPECT_EQ(fs::is_directory("t/" + c.vpc), c.targetMade) << c.name;
    // No case downloads anything: the only seeded key is under vpc-1, and the cases that name
    // vpc-1 stop before listing.
    EXPECT_TRUE(testbed::filesBelow(".").empty()) << c.name;
  }
  // Only the empty-listing case sends a request; the other cases stop before listing.
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 1);  // the empty listing
}

TEST_F(BucketBed, DownloadBucketObjWritesBelowItsDestinationOnly) {
  std::vector<std::string> seeds = {"backups/vpc-1/a.txt", "backups/vpc-1/p/q/b.txt",
                                    "backups/vpc-1/../up.txt", "backups/vpc-1/p/"};
  putObjectsWithBoto3(seeds);
  s3test::bed().resetFaults();
  // The trailing slash matters: the key minus this prefix is the path below the destination, so
  // "backups/vpc-1/p/q/b.txt" becomes "d/p/q/b.txt".
  const std::string prefix = "backups/vpc-1/";
  struct Case {
    std::string key;
    std::set<std::string> filesAfter;
    std::vector<LogLine> want;
  };
  // `filesAfter` is cumulative, since files from earlier cases stay. A folder marker writes
  // nothing, and a successful download logs nothing from this function.
  const Case cases[] = {
      {"backups/vpc-1/a.txt", {"d/a.txt"}, {}},
      {"backups/vpc-1/p/q/b.txt", {"d/a.txt", "d/p/q/b.txt"}, {}},
      {"backups/vpc-1/p/", {"d/a.txt", "d/p/q/b.txt"}, {}},
      {"backups/vpc-1/../up.txt",
       {"d/a.txt", "d/p/q/b.txt"},
       {warning(unsafeAlert("backups/vpc-1/../up.txt"))}},
  };
  // Only the destination is made here; p/q below it is made by the download.
  fs::create_directories("d");
  for (const auto& c : cases) {
    const std::size_t mark = logged().size();
    downloadBucketObj(s3_.get(), bucket_, "d", prefix, c.key);
    EXPECT_EQ(loggedSince(mark), c.want) << c.key;
    EXPECT_EQ(testbed::filesBelow("."), c.filesAfter) << c.key;
  }
  EXPECT_EQ(testbed::readFile("d/p/q/b.txt"), "backups/vpc-1/p/q/b.txt");
  // Two GETs: one for each of the two real downloads.
  EXPECT_EQ(s3test::bed().proxyRequests("GET"), 2);
  // A key outside the prefix is rejected with `std::invalid_argument`.
  EXPECT_THROW(downloadBucketObj(s3_.get(), bucket_, "d", prefix, "other/a.txt"),
               std::invalid_argument);
  // A missing object raises the client error and leaves no local file.
  EXPECT_THROW(downloadBucketObj(s3_.get(), bucket_, "d", prefix, "backups/vpc-1/missing.txt"),
               sdk::ClientError);
  EXPECT_FALSE(fs::exists("d/missing.txt"));
}

}  // namespace
