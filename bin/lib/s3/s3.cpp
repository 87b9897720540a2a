#include "bin/lib/s3/s3.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bin/core/Globals.h"
#include "platform/common.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> s3Logger() { return toolshed::logger("bin.lib.s3"); }

// Every message goes through "{}": keys and paths may hold braces.
void info(const std::string& text) { s3Logger()->info("{}", text); }
void warn(const std::string& text) { s3Logger()->warn("{}", text); }

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// True when a file-system entry (a dangling link included) is at `path`.
bool entryExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void makeFolders(const std::string& path) {
  if (!entryExists(path) && !Globals::dry_run) fs::create_directories(path);
}

// A relative name that would put a download outside its destination folder: an absolute one,
// or one with a ".." component. Object keys come from the bucket, not from us.
bool leavesFolder(const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') return true;
  std::string::size_type start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    if (relative.compare(start, slash == std::string::npos ? std::string::npos : slash - start,
                         "..") == 0) {
      return true;
    }
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

void alertUnsafeKey(const std::string& key) {
  warn("  **Alert** skipped S3 key that leads outside the download folder: " + key);
}

// Joins a folder path and a name the way the folder walk does: no second "/" after a path that
// ends with one.
std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Walks the tree below `top` top-down: a folder's files (in the order the file system lists
// them) go to `onFile` before its sub-folders are walked, each completely before the next. A
// file's path is its folder's path, "/" and its name. Links to folders are not entered. A folder
// that cannot be listed, or whose listing breaks off, yields nothing and is not reported.
void walkFiles(const std::string& top, const std::function<void(const std::string&)>& onFile) {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  {
    std::error_code ec;
    fs::directory_iterator it(top, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kindError;
      const bool isFolder = it->is_directory(kindError) && !kindError;
      (isFolder ? folders : files).push_back(it->path().filename().string());
    }
    if (ec) return;
  }
  for (const auto& name : files) onFile(top + "/" + name);
  for (const auto& name : folders) {
    const std::string path = joinPath(top, name);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) continue;
    walkFiles(path, onFile);
  }
}

}  // namespace

// --- listing ------------------------------------------------------------------------------------

FileListing::FileListing(sdk::Client* s3_client, std::string bucket, std::string prefix,
                         std::string contains)
    : client_(s3_client), contains_(std::move(contains)) {
  request_["Bucket"] = std::move(bucket);
  request_["Prefix"] = std::move(prefix);
}

bool FileListing::fetchPage() {
  if (!morePages_) return false;
  sdk::Json reply;
  try {
    reply = client_->call("ListObjectsV2", request_);
  } catch (...) {
    state_ = State::kDone;
    throw;
  }
  contents_ = sdk::Json::array();
  position_ = 0;
  const auto contents = reply.find("Contents");
  if (contents != reply.end() && contents->is_array()) contents_ = std::move(*contents);
  // Only the token decides: a reply that carries one is followed whatever its truncation flag.
  const auto token = reply.find("NextContinuationToken");
  if (token != reply.end() && token->is_string()) {
    // A token sent before would list the same pages again, for ever: a store that hands one back
    // ends the listing with an error instead.
    if (!sentTokens_.insert(token->get<std::string>()).second) {
      state_ = State::kDone;
      throw sdk::Error(
          "The pages of ListObjectsV2 repeat: the bucket sent the continuation token " +
          token->dump() + " a second time");
    }
    request_["ContinuationToken"] = *token;
  } else {
    morePages_ = false;
  }
  return true;
}

std::optional<ListedObject> FileListing::next() {
  if (state_ == State::kDone) return std::nullopt;
  if (state_ == State::kIdle) {
    state_ = State::kWalking;
    if (client_ == nullptr) {
      warn("  **Alert** failed to listAllFiles - no access to S3.");
      state_ = State::kDone;
      return std::nullopt;
    }
  }
  for (;;) {
    while (position_ < contents_.size()) {
      const sdk::Json& record = contents_[position_++];
      std::string key = record.at("Key").get<std::string>();
      if (key.find(contains_) != std::string::npos) {
        const auto modified = record.find("LastModified");
        return ListedObject{std::move(key), modified != record.end() ? *modified : sdk::Json()};
      }
    }
    if (!fetchPage()) {
      state_ = State::kDone;
      return std::nullopt;
    }
  }
}

FileListing::iterator::iterator(FileListing* listing)
    : listing_(listing), current_(listing->next()) {}

FileListing::iterator& FileListing::iterator::operator++() {
  current_ = listing_->next();
  return *this;
}

FileListing listAllFiles(sdk::Client* s3_client, const std::string& bucket,
                         const std::string& prefix, const std::string& contains) {
  return FileListing(s3_client, bucket, prefix, contains);
}

// --- deletion -----------------------------------------------------------------------------------

void deleteFolder(sdk::Client* s3_client, const std::string& s3_bucket,
                  const std::string& folder_key) {
  for (const auto& object : listAllFiles(s3_client, s3_bucket, folder_key)) {
    info("  " + object.key);
    if (!Globals::dry_run) {
      s3_client->call("DeleteObject", sdk::Json{{"Bucket", s3_bucket}, {"Key", object.key}});
    }
  }
}

// --- uploads ------------------------------------------------------------------------------------

void uploadAllFiles(sdk::Client* s3_client, const std::string& backupdir,
                    const std::string& relative_path, const std::optional<std::string>& s3_bucket) {
  if (s3_client == nullptr) return;
  const std::string folder = backupdir + "/" + relative_path;
  info("- Upload " + folder + " to S3");
  if (!s3_bucket) {
    info("  **Alert** failed to read S3 bucket name for upload");
    return;
  }
  const std::string base = backupdir + "/";
  walkFiles(folder, [&](const std::string& path) {
    const std::string key = toolshed::Common::remove_prefix(path, base);
    info("  " + path + " to " + *s3_bucket + "/" + key);
    if (!Globals::dry_run) s3_client->uploadFile(path, *s3_bucket, key);
  });
}

void uploadFile(sdk::Client* s3_client, const std::string& backupdir,
                const std::string& relative_path, const std::optional<std::string>& s3_bucket) {
  if (s3_client == nullptr) return;
  const std::string path = backupdir + "/" + relative_path;
  info("- Upload " + path + " to S3");
  if (!s3_bucket) {
    info("  **Alert** failed to read S3 bucket name for upload");
    return;
  }
  const std::string key = toolshed::Common::remove_prefix(path, backupdir + "/");
  info("  " + path + " to " + *s3_bucket + "/" + key);
  if (!Globals::dry_run) s3_client->uploadFile(path, *s3_bucket, key);
}

// --- downloads ----------------------------------------------------------------------------------

void downloadBucketObj(sdk::Client* s3_client, const std::string& bucket, const std::string& dest,
                       const std::string& prefix, const std::string& key) {
  if (s3_client == nullptr) throw std::invalid_argument("downloadBucketObj needs an S3 client");
  if (key.compare(0, prefix.size(), prefix) != 0) {
    throw std::invalid_argument("S3 key " + key + " does not begin with " + prefix);
  }
  const std::string relative = key.substr(prefix.size());
  if (relative.empty() || relative.back() == '/') return;  // a folder marker: nothing to write
  if (leavesFolder(relative)) {
    alertUnsafeKey(key);
    return;
  }
  const auto lastSlash = key.rfind('/');
  const std::string subfolder = lastSlash != std::string::npos && lastSlash > prefix.size()
                                    ? key.substr(prefix.size(), lastSlash - prefix.size())
                                    : std::string();
  makeFolders(dest + "/" + subfolder);
  s3_client->downloadFile(bucket, key, dest + "/" + relative);
}

void downloadAllFiles(sdk::Client* s3_client, const std::optional<std::string>& s3_bucket,
                      const std::string& vpc_id, const std::string& target_location) {
  if (!s3_bucket) {
    warn("  **Alert** failed to read S3 bucket name for download");
    return;
  }
  const std::string target_folder = target_location + "/" + vpc_id;
  info("- Download S3 " + *s3_bucket + "/" + vpc_id + " to " + target_folder);
  const std::string s3BucketPrefix = "backups/" + vpc_id + "/";
  makeFolders(target_folder);
  for (const auto& object : listAllFiles(s3_client, *s3_bucket, s3BucketPrefix)) {
    const std::string& key = object.key;
    if (endsWith(key, ".log") || endsWith(key, ".tfstate") || endsWith(key, ".backup")) continue;
    if (!key.empty() && key.back() == '/') continue;  // a folder marker
    if (leavesFolder(toolshed::Common::remove_prefix(key, s3BucketPrefix))) {
      alertUnsafeKey(key);
      continue;
    }
    info("  " + key);
    if (!Globals::dry_run) {
      downloadBucketObj(s3_client, *s3_bucket, target_folder, s3BucketPrefix, key);
    }
  }
}
