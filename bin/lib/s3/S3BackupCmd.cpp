#include "bin/lib/s3/S3BackupCmd.h"

#include <stdexcept>
#include <utility>

#include "bin/lib/s3/s3.h"

namespace {

// The three operations need a path (or a VPC id); an object made without one can only be
// misused, so the misuse is reported rather than guessed at.
const std::string& pathOf(const std::optional<std::string>& relative_path, const char* method) {
  if (!relative_path) {
    throw std::invalid_argument(std::string("S3BackupCmd::") + method + " needs a relative path");
  }
  return *relative_path;
}

}  // namespace

S3BackupCmd::S3BackupCmd(sdk::Client* s3_client, std::string backupdir,
                         std::optional<std::string> s3_bucket,
                         std::optional<std::string> relative_path)
    : s3_client(s3_client),
      backupdir(std::move(backupdir)),
      s3_bucket(std::move(s3_bucket)),
      relative_path(std::move(relative_path)) {}

void S3BackupCmd::upload() {
  if (s3_client == nullptr) return;
  uploadAllFiles(s3_client, backupdir, pathOf(relative_path, "upload"), s3_bucket);
}

void S3BackupCmd::download() {
  if (!s3_bucket) {
    downloadAllFiles(s3_client, s3_bucket, std::string(), backupdir);  // logs the alert only
    return;
  }
  downloadAllFiles(s3_client, s3_bucket, pathOf(relative_path, "download"), backupdir);
}

void S3BackupCmd::uploadAFile() {
  if (s3_client == nullptr) return;
  uploadFile(s3_client, backupdir, pathOf(relative_path, "uploadAFile"), s3_bucket);
}
