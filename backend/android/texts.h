#pragma once
// The operator texts of the Android actions, kept together so that wording changes in one place,
// and the texts of the failures that have no operator message of their own.
namespace brisolt::android_texts {

inline constexpr const char* kInvalidDevice = "Invalid USB device";
inline constexpr const char* kUsbRequired = "An authorized physical USB connection is required";
inline constexpr const char* kModelNotQualified = "This remote model is not qualified";
inline constexpr const char* kDowngrade = "Downgrade refused";
inline constexpr const char* kIncompatible = "Target/version incompatible";
inline constexpr const char* kInstallNotConfirmed = "Android installation not confirmed";
inline constexpr const char* kVersionNotConfirmed = "Installed version not confirmed";
inline constexpr const char* kInstalled = "ZAVevuri installed · application data preserved";
inline constexpr const char* kCloudNeedsUpdate =
    "Mettez ZAVevuri à jour avant de préparer Orvelle Cloud.";
inline constexpr const char* kCloudNotConfirmed =
    "Préparation Cloud non confirmée. Vérifiez Internet sur la remote puis réessayez.";

// Another program's adb server on adb's port: "… holds port P: its version is N, the bundled
// adb's is M".
inline constexpr const char* kForeignAdbServer = "Another program's adb server holds port ";
inline constexpr const char* kForeignAdbServerVersion = ": its version is ";
inline constexpr const char* kForeignAdbServerOurs = ", the bundled adb's is ";
// A package dump that came back empty: adb ended without reading the app (its server stopped
// meanwhile), which is never the same as an app that is not installed. The serial follows.
inline constexpr const char* kPackageDumpEmpty = "adb returned an empty package dump for ";

// Device entries of the scan that are not qualified remotes.
inline constexpr const char* kQualifiedModel = "DJI RC Plus";
inline constexpr const char* kOtherStateModel = "Android USB";
inline constexpr const char* kUnsupportedModel = "Android USB · model not qualified";
inline constexpr const char* kPortToIdentify = "À identifier";

// What adb and the verifier print, when it cannot be read.
inline constexpr const char* kNotADeviceReport =
    "adb track-devices printed something else than its reports";
inline constexpr const char* kVersionCodeOutOfRange = "Companion app version code out of range";
inline constexpr const char* kSdkNotWholeNumber =
    "Android SDK level is not a whole number: ";  // and the text in double quotes
inline constexpr const char* kNoMinSdk = "The APK verifier's output has no min_sdk";
inline constexpr const char* kMinSdkNotWholeNumber =
    "The APK verifier's min_sdk is not a whole number";
inline constexpr const char* kManifestNoVersionName =
    "The release manifest has no text version_name";

}  // namespace brisolt::android_texts
