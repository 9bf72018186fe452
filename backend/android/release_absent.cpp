// Stand-ins for a build without the release part: every use fails and says so.
#include <stdexcept>

#include "backend/release/release.h"

namespace brisolt {

Json release(Backend&) {
    throw std::runtime_error("The release manifest is not available in this build");
}

VerifiedApk verified_apk(Backend&, const Json&, const std::filesystem::path&) {
    throw std::runtime_error("The companion APK proof is not available in this build");
}

}  // namespace brisolt
