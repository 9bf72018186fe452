#include "backend/core/errors.h"

#include "backend/core/text.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {
constexpr size_t kDetailsCodePoints = 3000;
}

std::string device_command_message(const std::string& output) {
    if (output.find("SecurityException") != std::string::npos ||
        output.find("Permission Denial") != std::string::npos)
        return core_texts::kAndroidRefused;
    return core_texts::kUsbCommandFailed;
}

DeviceCommandError::DeviceCommandError(const std::string& output)
    : CheckError(device_command_message(output)),
      details(last_code_points(output, kDetailsCodePoints)) {}

}  // namespace brisolt
