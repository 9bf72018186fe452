#pragma once
// The operator texts of the release manifest, the guarded download and the APK proof, and the
// texts of the failures that have no operator message of their own (each names its cause).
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

// The guarded download's own failures; kDownloadFailed comes first, then the cause.
inline constexpr const char* kDownloadFailed = "Download failed: ";
inline constexpr const char* kHttpStatus = "HTTP status ";  // and the status
inline constexpr const char* kInvalidContentLength = "invalid Content-Length";
inline constexpr const char* kBodyBeforeHead = "body before the answer's head";
inline constexpr const char* kNoHttpsClient = "cannot start the HTTPS client";
inline constexpr const char* kNoAnswer = "no answer from the server";

// The manifest's form.
inline constexpr const char* kManifestNotObject = "The release manifest is not a JSON object";
inline constexpr const char* kManifestNoUrl = "The release manifest has no artifact_url text";
inline constexpr const char* kManifestNotJson = "Release manifest: ";  // and the parser's text
inline constexpr const char* kTheManifest = "The release manifest";

// The archive and the verifier's output.
inline constexpr const char* kNotZip =
    "The companion archive is not a valid ZIP archive: ";  // and libzip's text
inline constexpr const char* kCannotReadEntry = "Cannot read the archive entry: ";
inline constexpr const char* kCannotOpenEntry = "Cannot open the archive entry: ";
inline constexpr const char* kEntryDamaged = "The archive entry companion.apk is damaged: ";
inline constexpr const char* kEntryShorter = "shorter than its recorded size";
inline constexpr const char* kEntryLonger = "longer than its recorded size";
inline constexpr const char* kTheVerifierOutput = "The APK verifier's output";
inline constexpr const char* kHasNo = " has no ";  // "<document> has no <key>"
inline constexpr const char* kVerifierNotJson = "The APK verifier's output: ";  // and the cause
inline constexpr const char* kVerifierNotObject = "The APK verifier's output is not a JSON object";

}  // namespace brisolt::release_texts
