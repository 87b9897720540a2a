// Bucket operations: uploads under a key layout, lazy listing, folder deletion and downloads.
//
// No operation makes a service client: each takes the caller's S3 client, and a null client
// means no bucket access. No state survives a call, no thread is started, and every operation
// runs on its caller's thread. Lines go to the logger "orvanta_benchkit.bin.lib.s3". Transfers
// and deletions are left out while Globals::dry_run is set; the lines are logged all the same.
// Errors of the service, of the transfers and of the file system are not caught here: they
// reach the caller, and what was done before them stays done.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "sdk/client.h"
#include "sdk/json.h"

// One object of a listing: its key exactly as the service spells it, and its last-modification
// time as the service gave it (not examined here).
struct ListedObject {
  std::string key;
  sdk::Json last_modified;
};

// The objects of a bucket below a key prefix whose keys contain a text, pulled one at a time.
//
// Nothing is sent and nothing is logged before the first pull. A pull that the pages fetched so
// far cannot serve fetches the next page (several, when the pages in between hold no matching
// key), asking with the continuation token of the reply before; the listing ends with the first
// reply that carries no continuation token, whatever its truncation flag says. An error of a listing
// call reaches the pull that needed the page and ends the listing. One consumer only; the client
// must outlive the listing.
class FileListing {
 public:
  FileListing(sdk::Client* s3_client, std::string bucket, std::string prefix, std::string contains);

  // The next object, or nullopt once the listing has ended (and on every pull after that).
  std::optional<ListedObject> next();

  // Lets a listing be walked with a range-for; begin() is the first pull.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ListedObject;
    using difference_type = std::ptrdiff_t;
    using pointer = const ListedObject*;
    using reference = const ListedObject&;

    iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const {
      return !current_.has_value() && !other.current_.has_value();
    }

   private:
    friend class FileListing;
    explicit iterator(FileListing* listing);
    FileListing* listing_ = nullptr;
    std::optional<ListedObject> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  enum class State { kIdle, kWalking, kDone };
  // Reads the next page into contents_; false after the last one.
  bool fetchPage();

  sdk::Client* client_;
  sdk::Json request_;  // Bucket and Prefix
  std::string contains_;
  State state_ = State::kIdle;
  bool morePages_ = true;  // until a reply without a continuation token
  std::set<std::string> sentTokens_;
  sdk::Json contents_ = sdk::Json::array();
  std::size_t position_ = 0;
};

// Deletes, one call per object, every object whose key begins with `folder_key` (a plain
// prefix: no "/" is added), logging each key before it goes. In a dry run the listing is walked
// and the keys are logged, but nothing is deleted.
void deleteFolder(sdk::Client* s3_client, const std::string& s3_bucket,
                  const std::string& folder_key);

// Puts every file below the folder `backupdir`/`relative_path` into the bucket, top folder
// first, each under its path without the leading `backupdir`/. Links to folders are not
// entered; a folder that cannot be listed yields nothing. With no bucket name: an alert line and
// nothing more. Stops at the first file that fails, with that error.
void uploadAllFiles(sdk::Client* s3_client, const std::string& backupdir,
                    const std::string& relative_path, const std::optional<std::string>& s3_bucket);

// Puts the file `backupdir`/`relative_path` into the bucket under the key `relative_path`. With
// no bucket name: an alert line and nothing more. The file is not examined before its lines are
// logged: a missing file fails in the transfer.
void uploadFile(sdk::Client* s3_client, const std::string& backupdir,
                const std::string& relative_path, const std::optional<std::string>& s3_bucket);

// The lazy listing of the objects of `bucket` below `prefix` whose keys contain `contains`
// (case-sensitive; the empty text passes every key). With a null client the first pull logs an
// alert and the listing is empty.
FileListing listAllFiles(sdk::Client* s3_client, const std::string& bucket,
                         const std::string& prefix = "", const std::string& contains = "");

// Downloads the object `key` (which begins with `prefix`, itself ending in "/") to `dest`/ and
// the key without `prefix`, making the sub-folders the key implies when they are missing (not in
// a dry run). Logs nothing, except an alert for a key that would land outside `dest` (an
// absolute relative name or one with a ".." component), which is passed over and never
// written. A folder marker (a key ending in "/") is passed over. Throws std::invalid_argument
// for a null client or a key that does not begin with `prefix`.
void downloadBucketObj(sdk::Client* s3_client, const std::string& bucket, const std::string& dest,
                       const std::string& prefix, const std::string& key);

// Downloads the objects below "backups/<vpc_id>/" into `target_location`/`vpc_id`, keeping their
// sub-folders and passing over keys that end in ".log", ".tfstate" or ".backup", folder markers
// (with no line) and keys that would land outside the target folder (with an alert line). With
// no bucket name: an alert line and nothing else. In a dry run the keys are listed and logged
// but no folder is made and nothing is transferred.
void downloadAllFiles(sdk::Client* s3_client, const std::optional<std::string>& s3_bucket,
                      const std::string& vpc_id, const std::string& target_location);
