#pragma once
// The shared objects of one backend process: its folders, TOKEN, STATE and LOCK. They live in
// one object so that tests can make a fresh one; the program makes exactly one.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "backend/core/json.h"

namespace brisolt {

class Backend {
  public:
    // `root` is the folder holding index.html and assets/ (ROOT).
    explicit Backend(std::filesystem::path root, std::string token = make_token());

    const std::filesystem::path ROOT;
    const std::filesystem::path ASSETS;
    const std::string TOKEN;

    // Merges the members of `fields` (an object) into STATE in one step under LOCK.
    void update(const Json& fields);
    // A copy of STATE taken under LOCK.
    Json snapshot();
    // The POST gate's test-and-set: true when `busy` was false and is now true.
    bool try_begin();
    bool busy();

    // The protected region first read from the board `id` in this process: `region` when none
    // was read before (it is then remembered), else the first one. A retry must be compared
    // with what the board held before this process first wrote to it, not with what the last,
    // possibly failed, write left.
    std::string first_protected_region(const std::string& id, const std::string& region);

    // "127.0.0.1:" and the service's port; set once by the service before it serves.
    std::string endpoint;
    // The folder of the endpoint file when a program that reads it started the service (the
    // shell's private folder), set once before it serves; empty otherwise. That program removes
    // it when it quits, also when this process was ended by a signal and cleaned up nothing, so
    // what the service keeps for its whole run goes there rather than into the system's
    // temporary folder.
    std::filesystem::path session_folder;

    // 32 bytes from the system's secure random source as URL-safe base64 without padding.
    static std::string make_token();

  private:
    std::mutex LOCK;  // guards STATE only, and is never held across I/O
    Json STATE;
    std::mutex regions_lock;
    std::map<std::string, std::string> protected_regions;
};

}  // namespace brisolt
