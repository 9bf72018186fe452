#pragma once
// The core's operator texts: the answers of the HTTP API, the job runner's own failures and the
// messages of a failed device command. Every folder of the backend keeps its texts in its own
// texts.h, in namespace brisolt::<folder>_texts, as k-prefixed constants.
namespace brisolt::core_texts {

// A device command that ended with a non-zero status.
inline constexpr const char* kAndroidRefused =
    "Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à jour.";
inline constexpr const char* kUsbCommandFailed =
    "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";
inline constexpr const char* kCommandFailed = "Command failed";
inline constexpr const char* kNotUtf8 = " is not valid UTF-8";  // after "Output of <command>"
inline constexpr const char* kTimedOut = "Command timed out after ";
// A test build's BRISOLT_TOOL_TIMEOUTS that cannot be read; the entry follows.
inline constexpr const char* kToolTimeoutsMalformed = "BRISOLT_TOOL_TIMEOUTS: malformed entry ";

// The job runner.
inline constexpr const char* kNotInThisBuild = " is not available in this build";
inline constexpr const char* kUnexpectedFailure = "Unexpected failure";
inline constexpr const char* kNoWorker = "Cannot start the operation: ";

// The HTTP API's answers.
inline constexpr const char* kUnknownAction = "Unknown action";
inline constexpr const char* kConfirmationRequired = "Confirmation required";
inline constexpr const char* kRequestTooLarge = "Request too large";
inline constexpr const char* kOperationInProgress = "Operation in progress";
inline constexpr const char* kNegativeLength = "Content-Length is negative";
inline constexpr const char* kLengthNotNumber = "Content-Length is not a whole number";
inline constexpr const char* kNotObject = "Request body is not a JSON object";
inline constexpr const char* kUnsupportedMethod = "Unsupported method ";
inline constexpr const char* kHeadTooLarge = "Request head too large";
inline constexpr const char* kUnterminatedHead = "Unterminated request head";
inline constexpr const char* kEmptyRequest = "Empty request";
inline constexpr const char* kMalformedRequestLine = "Malformed request line";
inline constexpr const char* kTooManyHeaders = "Too many headers";
inline constexpr const char* kMalformedHeader = "Malformed header line";

// Failures of the core's own steps, each followed by its cause where it has one.
inline constexpr const char* kNoRandomSource = "No secure random source";
inline constexpr const char* kDigestFailed = "SHA-256 failed";
inline constexpr const char* kNoServerSocket = "Cannot create the server socket: ";
inline constexpr const char* kCannotListen = "Cannot listen on 127.0.0.1: ";
inline constexpr const char* kNoPeerCheck = "Cannot ask the system who connects: ";
inline constexpr const char* kCannotPoll = "The server cannot wait for its clients: ";
inline constexpr const char* kCannotAccept = "Cannot accept connections: ";
inline constexpr const char* kInvalidJson = "Invalid JSON: ";
inline constexpr const char* kNoPipe = "Cannot create a pipe: ";
inline constexpr const char* kNoExecutable = "Cannot find the running executable";
inline constexpr const char* kCannotStart = "Cannot start ";
inline constexpr const char* kOutputOf = "Output of ";
inline constexpr const char* kNoProgram = "No program to run";
inline constexpr const char* kNoFlashTool = "Cannot run the flashing tool ";
inline constexpr const char* kEndpointNeedsPath = "--endpoint-file needs a path\n";
inline constexpr const char* kCannotWriteEndpoint = "Cannot write the endpoint file ";
inline constexpr const char* kPageIsAt = "Brisolt: the page is at ";
inline constexpr const char* kNoBackendFolder = "Cannot find the backend's folder: ";
inline constexpr const char* kNoReleaseCheck = "The release check is not available in this build\n";
inline constexpr const char* kCannotRead = "Cannot read";  // then the file and the cause
inline constexpr const char* kCannotWrite = "Cannot write";
inline constexpr const char* kNoTemporaryFolder = "Cannot create a temporary folder in ";

}  // namespace brisolt::core_texts
