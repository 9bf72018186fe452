/*
 * Computes SHA-256 either over bytes in memory or over a file fed piece by piece, both through one
 * small wrapper around an OpenSSL digest context.
 */
#include "backend/core/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "backend/core/files.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {

// One object makes one digest: the constructor initialises the context, add() may be called
// repeatedly in the order of the data, and hex() finalises it, after which the context takes no
// more bytes.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error(core_texts::kDigestFailed);
    }
    void add(std::string_view bytes) {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
            throw std::runtime_error(core_texts::kDigestFailed);
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1)
            throw std::runtime_error(core_texts::kDigestFailed);
        static const char* const kHex = "0123456789abcdef";
        std::string out;
        out.reserve(size * 2);
        // The high half of a byte comes first: 0x3F gives "3f", and SHA-256's 32 bytes give 64
        // digits.
        for (unsigned i = 0; i < size; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 0xF];
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.add(bytes);
    return digest.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
    Sha256 digest;
    read_file_in_pieces(path, [&](std::string_view piece) { digest.add(piece); });
    return digest.hex();
}

}  // namespace brisolt
