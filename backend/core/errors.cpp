#include "backend/core/errors.h"

namespace brisolt {

namespace {
constexpr size_t kDetailsCodePoints = 3000;
}

std::string device_command_message(const std::string& output) {
    if (output.find("SecurityException") != std::string::npos ||
        output.find("Permission Denial") != std::string::npos) {
        return "Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à jour.";
    }
    return "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";
}

std::string last_code_points(const std::string& text, size_t n) {
    // Walk back over code points: every byte that is not a continuation byte starts one.
    size_t count = 0;
    size_t i = text.size();
    while (i > 0 && count < n) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(i);
}

DeviceCommandError::DeviceCommandError(const std::string& output)
    : CheckError(device_command_message(output)),
      details(last_code_points(output, kDetailsCodePoints)) {}

}  // namespace brisolt
