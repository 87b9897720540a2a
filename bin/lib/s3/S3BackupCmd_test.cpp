// The upload command object against moto through the test bed.
#include "bin/lib/s3/S3BackupCmd.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bin/core/Globals.h"
#include "sdk/errors.h"
#include "tests/support/bucket_bed.h"

using s3test::info;
using s3test::LogLine;
using s3test::warning;

namespace {

// BucketFixture supplies s3_, bucket_, logged() and bucketKeys(). The tests write their files
// relative to the working folder and pass "." or "d" as backupdir, so paths and keys in the
// expected lines follow from that base.
class S3BackupCmdBed : public s3test::BucketFixture {};

// A command object is plain data: building one must neither log nor reach the bucket, with or
// without a client.
TEST_F(S3BackupCmdBed, ConstructorStoresItsArgumentsAndDoesNothingElse) {
  S3BackupCmd full(s3_.get(), ".", bucket_, "x/y");
  EXPECT_EQ(full.s3_client, s3_.get());
  EXPECT_EQ(full.backupdir, ".");
  EXPECT_EQ(full.s3_bucket, bucket_);
  EXPECT_EQ(full.relative_path, "x/y");
  // relative_path is left out here, so the constructor's default nullopt is what is checked below.
  S3BackupCmd bare(nullptr, "d", std::nullopt);
  EXPECT_EQ(bare.s3_client, nullptr);
  EXPECT_FALSE(bare.s3_bucket.has_value());
  EXPECT_FALSE(bare.relative_path.has_value());
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(s3test::bed().proxyRequests("PUT") + s3test::bed().proxyRequests("GET"), 0);
}

TEST_F(S3BackupCmdBed, UploadAFilePutsTheFileUnderThePathItNames) {
  testbed::writeFile("x/log/orvanta_benchkit.log", "the run log");

  // uploadFile builds the path "." + "/" + relative path and takes the key as that path minus
  // "./". Both log lines show the "./" form, while the key is the relative path itself.
  S3BackupCmd(s3_.get(), ".", bucket_, "x/log/orvanta_benchkit.log").uploadAFile();

  EXPECT_EQ(
      logged(),
      (std::vector<LogLine>{
          info("- Upload ./x/log/orvanta_benchkit.log to S3"),
          info("  ./x/log/orvanta_benchkit.log to " + bucket_ + "/x/log/orvanta_benchkit.log"),
      }));
  EXPECT_EQ(bucketKeys(), std::set<std::string>{"x/log/orvanta_benchkit.log"});
  // Reading the object back checks the body as well as the key.
  EXPECT_EQ(
      s3_->call("GetObject", sdk::Json{{"Bucket", bucket_}, {"Key", "x/log/orvanta_benchkit.log"}})
          .at("Body"),
      "the run log");
}

TEST_F(S3BackupCmdBed, UploadAFileInADryRunOnlyLogs) {
  testbed::writeFile("x/k.pem", "not really a key");
  // With dry_run set, uploadFile still logs both lines but skips the client's uploadFile, so no
  // PUT reaches the proxy.
  Globals::dry_run = true;
  S3BackupCmd(s3_.get(), ".", bucket_, "x/k.pem").uploadAFile();
  EXPECT_EQ(logged(), (std::vector<LogLine>{info("- Upload ./x/k.pem to S3"),
                                            info("  ./x/k.pem to " + bucket_ + "/x/k.pem")}));
  EXPECT_EQ(s3test::bed().proxyRequests("PUT"), 0);
}

TEST_F(S3BackupCmdBed, UploadAFileLetsTheTransferErrorThrough) {
  // Nothing checks the file or the bucket before the transfer. A file never written and a bucket
  // never created both fail inside the client call, and the error is not caught.
  EXPECT_THROW(S3BackupCmd(s3_.get(), ".", bucket_, "missing.txt").uploadAFile(), sdk::Error);
  EXPECT_THROW(
      S3BackupCmd(s3_.get(), ".", std::string("orvanta-no-such-bucket"), "x").uploadAFile(),
      sdk::Error);
}

// Each case calls one member through a pointer-to-member and compares only the lines that call
// added. A null client makes upload and uploadAFile return before any line. A missing bucket name
// gives the header, then an info alert for uploads and a single warning for download, whose path
// is not consulted. download has no client check of its own, so downloadAllFiles logs its header
// and the listing's first pull logs the no-access warning.
TEST_F(S3BackupCmdBed, NoClientAndNoBucketName) {
  testbed::writeFile("f.txt", "f");
  testbed::writeFile("tree/f.txt", "f");
  const LogLine uploadAlert = info("  **Alert** failed to read S3 bucket name for upload");
  const LogLine downloadAlert = warning("  **Alert** failed to read S3 bucket name for download");
  struct Case {
    const char* name;
    S3BackupCmd cmd;
    void (S3BackupCmd::*method)();
    std::vector<LogLine> want;
  };
  const Case cases[] = {
      {"uploadAFile, no client",
       S3BackupCmd(nullptr, ".", bucket_, "f.txt"),
       &S3BackupCmd::uploadAFile,
       {}},
      {"uploadAFile, nothing",
       S3BackupCmd(nullptr, ".", std::nullopt, "f.txt"),
       &S3BackupCmd::uploadAFile,
       {}},
      {"upload, no client", S3BackupCmd(nullptr, ".", bucket_, "tree"), &S3BackupCmd::upload, {}},
      {"uploadAFile, no bucket",
       S3BackupCmd(s3_.get(), ".", std::nullopt, "f.txt"),
       &S3BackupCmd::uploadAFile,
       {info("- Upload ./f.txt to S3"), uploadAlert}},
      {"upload, no bucket",
       S3BackupCmd(s3_.get(), ".", std::nullopt, "tree"),
       &S3BackupCmd::upload,
       {info("- Upload ./tree to S3"), uploadAlert}},
      {"download, no bucket",
       S3BackupCmd(s3_.get(), "d", std::nullopt, "vpc-1"),
       &S3BackupCmd::download,
       {downloadAlert}},
      {"download, no client",
       S3BackupCmd(nullptr, "d", bucket_, "vpc-1"),
       &S3BackupCmd::download,
       {info("- Download S3 " + bucket_ + "/vpc-1 to d/vpc-1"),
        warning("  **Alert** failed to listAllFiles - no access to S3.")}},
  };
  // The case is taken by copy because cases is const, and the members called are non-const.
  for (auto c : cases) {
    // Counting the lines beforehand lets each case see only its own lines, not those of earlier
    // cases.
    const auto before = logged().size();
    (c.cmd.*c.method)();
    const auto all = logged();
    EXPECT_EQ(std::vector<LogLine>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              c.want)
        << c.name;
  }
  // Across all seven cases, not one request may have reached the bucket.
  EXPECT_EQ(s3test::bed().proxyRequests("PUT") + s3test::bed().proxyRequests("GET"), 0);
  EXPECT_TRUE(bucketKeys().empty());
}

TEST_F(S3BackupCmdBed, UploadSendsTheWholeFolder) {
  testbed::writeFile("tree/a.txt", "a");
  testbed::writeFile("tree/sub/b.txt", "b");
  // walkFiles hands over a folder's files before its sub-folders. Each key is the path without
  // "./", so the sub-folder survives in "tree/sub/b.txt".
  S3BackupCmd(s3_.get(), ".", bucket_, "tree").upload();
  EXPECT_EQ(bucketKeys(), (std::set<std::string>{"tree/a.txt", "tree/sub/b.txt"}));
  EXPECT_EQ(logged().front(), info("- Upload ./tree to S3"));
}

TEST_F(S3BackupCmdBed, DownloadReadsTheVpcFolderIntoTheBaseFolder) {
  // The prefix is "backups/vpc-1/". run.log is dropped by the ".log" rule, and the vpc-2 key lies
  // outside the prefix. Each body is its own key, so the file contents show which object landed
  // where.
  for (const std::string key : {"backups/vpc-1/a.txt", "backups/vpc-1/s/b.txt",
                                "backups/vpc-1/run.log", "backups/vpc-2/c.txt"}) {
    s3_->call("PutObject", sdk::Json{{"Bucket", bucket_}, {"Key", key}, {"Body", key}});
  }
  S3BackupCmd(s3_.get(), "d", bucket_, "vpc-1").download();
  // Only two files exist below the working folder, so no other object was written.
  EXPECT_EQ(testbed::filesBelow("."), (std::set<std::string>{"d/vpc-1/a.txt", "d/vpc-1/s/b.txt"}));
  EXPECT_EQ(testbed::readFile("d/vpc-1/s/b.txt"), "backups/vpc-1/s/b.txt");
  EXPECT_EQ(logged(),
            (std::vector<LogLine>{info("- Download S3 " + bucket_ + "/vpc-1 to d/vpc-1"),
                                  info("  backups/vpc-1/a.txt"), info("  backups/vpc-1/s/b.txt")}));
}

// With a client and a bucket, all three calls reach pathOf. It throws before any line is logged or
// any request is sent.
TEST_F(S3BackupCmdBed, AnObjectWithoutPathIsRefusedWhereAPathIsNeeded) {
  EXPECT_THROW(S3BackupCmd(s3_.get(), ".", bucket_).uploadAFile(), std::invalid_argument);
  EXPECT_THROW(S3BackupCmd(s3_.get(), ".", bucket_).upload(), std::invalid_argument);
  EXPECT_THROW(S3BackupCmd(s3_.get(), ".", bucket_).download(), std::invalid_argument);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(s3test::bed().proxyRequests("PUT") + s3test::bed().proxyRequests("GET"), 0);
}

}  // namespace
