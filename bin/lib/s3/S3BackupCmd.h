// Upload command object: copies one file below a local base folder into the bucket, under the
// file's path relative to the base folder.
#pragma once

#include <optional>
#include <string>

#include "sdk/client.h"

class S3BackupCmd {
 public:
  // Stores its arguments and checks nothing. A null client means no bucket access; a bucket
  // name of nullopt means none (an empty name is a value).
  S3BackupCmd(sdk::Client* s3_client, std::string backupdir, std::optional<std::string> s3_bucket,
              std::optional<std::string> relative_path = std::nullopt);

  // Puts every file below the folder `relative_path` into the bucket (uploadAllFiles). With no
  // client: nothing.
  void upload();

  // Downloads the objects below "backups/<relative_path>/" into `backupdir`/`relative_path`
  // (downloadAllFiles, with `relative_path` as the VPC id).
  void download();

  // With no client: nothing. Otherwise logs the upload and, unless Globals::dry_run, puts the
  // file into the bucket. A missing file and service errors reach the caller.
  void uploadAFile();

  sdk::Client* s3_client;
  std::string backupdir;
  std::optional<std::string> s3_bucket;
  std::optional<std::string> relative_path;
};
