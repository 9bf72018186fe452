#pragma once
// The operator texts of the release manifest, the guarded download and the APK proof.
namespace brisolt::release_texts {

inline constexpr const char* kTooLarge = "Download too large";
inline constexpr const char* kIncomplete = "Incomplete download";
inline constexpr const char* kRedirect = "Unexpected download redirect";
inline constexpr const char* kAddressNotAllowed = "Download address not allowed";
inline constexpr const char* kUnsupported = "Unsupported update metadata";
inline constexpr const char* kInvalidVersion = "Invalid version";
inline constexpr const char* kInvalidFingerprint = "Invalid fingerprint";
inline constexpr const char* kInvalidSize = "Invalid size";
inline constexpr const char* kArchiveMismatch = "Archive fingerprint mismatch";
inline constexpr const char* kArchiveContents = "Unexpected archive contents";
inline constexpr const char* kApkSizeMismatch = "APK size mismatch";
inline constexpr const char* kApkMismatch = "APK fingerprint mismatch";
inline constexpr const char* kMetadataMismatch = "Signed APK metadata mismatch: ";
inline constexpr const char* kSignatureInvalid = "APK signature invalid";

}  // namespace brisolt::release_texts
