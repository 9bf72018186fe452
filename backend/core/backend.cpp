#include "backend/core/backend.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "backend/core/texts.h"

namespace brisolt {

Backend::Backend(std::filesystem::path root, std::string token)
    : ROOT(std::move(root)), ASSETS(ROOT / "assets"), TOKEN(std::move(token)) {
    STATE = Json::object();
    STATE["busy"] = false;
    STATE["phase"] = "ready";
    STATE["progress"] = 0;
    STATE["devices"] = Json::array();
    STATE["bridges"] = Json::array();
    STATE["release"] = nullptr;
    STATE["message"] = "";
    // What is attached as the device watch last saw it (watch.h); null while it sees nothing.
    STATE["attached"] = nullptr;
    // What the last failed job left its device in ("" when nothing is known): a name the page
    // turns into the operator's words and next step (note_fault).
    STATE["fault"] = "";
    // "diagnostic" is added by the first job, so that it stands last.
}

void Backend::update(const Json& fields) {
    std::lock_guard<std::mutex> lock(LOCK);
    for (const auto& [key, value] : fields.items()) STATE[key] = value;
}

Json Backend::snapshot() {
    std::lock_guard<std::mutex> lock(LOCK);
    return STATE;
}

std::string Backend::first_protected_region(const std::string& id, const std::string& region) {
    std::lock_guard<std::mutex> lock(regions_lock);
    return protected_regions.try_emplace(id, region).first->second;
}

bool Backend::try_begin() {
    std::lock_guard<std::mutex> lock(LOCK);
    if (STATE["busy"].get<bool>()) return false;
    STATE["busy"] = true;
    return true;
}

bool Backend::busy() {
    std::lock_guard<std::mutex> lock(LOCK);
    return STATE["busy"].get<bool>();
}

std::string Backend::make_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error(core_texts::kNoRandomSource);
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
    return out;  // 256 bits -> 43 characters, no padding
}

}  // namespace brisolt
