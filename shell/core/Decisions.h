#pragma once
// The shell's decisions, apart from any platform: URLs, the endpoint file, the state answer,
// the navigation policy, the account and pop-up rules, the confirm answer, the names under
// which a download is saved and the main web view's zoom.
#include <optional>
#include <string>

namespace brisolt::shell {

// An absolute or relative URL split the way the system's URL type reports it. `text` is the
// URL as given; a component that the text does not have is empty.
struct Url {
    std::string text;
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> host;
    std::optional<int> port;  // only when the URL names one
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Nothing when `text` is not a URL (characters a URL cannot hold, a bad escape or port).
    static std::optional<Url> parse(const std::string& text);
    // The URL with `component` appended to its path as a further component.
    Url appendingPathComponent(const std::string& component) const;
};

// The update relay's host and the product web site's domain.
struct Sites {
    std::string host;
    std::string siteDomain;
};
// The values this build was configured with.
Sites builtSites();

// The address in an endpoint file's bytes, when acceptable: a JSON object of texts whose "url"
// is an http URL on the host 127.0.0.1 with an explicit port.
std::optional<Url> acceptEndpoint(const std::string& bytes);

// What a state answer's body does to `busy`: nothing (no body, not JSON, not an object), or the
// new value (the "busy" member when it is a boolean, false otherwise).
std::optional<bool> busyFromAnswer(const std::optional<std::string>& body);

// The address of a request as a web view reports it: nothing when the request carries no URL
// (an empty one, as some engines report it, counts as none) or one that is not a URL.
std::optional<Url> requestAddress(const std::optional<std::string>& requestURL);

// Download: the navigation becomes a download that the shell saves (only a blob of the backend's
// page, asked for in the main web view, once the endpoint is known).
enum class Navigation { Allow, Cancel, OpenAccount, Download };
// `address` is empty when the request carries no URL. `endpointPort` is the explicit port of
// the accepted endpoint, if any.
Navigation navigationPolicy(const std::optional<Url>& address, bool inMainWebView,
                            std::optional<int> endpointPort, const Sites& sites);

// openAccount shows the address in an account window (else in the system browser).
bool opensAccountWindow(const Url& url, const Sites& sites);
// A pop-up request hands the address to openAccount (else it opens nothing).
bool popupOpensAccount(const Url& url, const Sites& sites);
// The page's confirm dialog is answered true only by its first button, "Continuer".
bool confirmAnswer(long modalResponse);

// The name a download is saved under, from the one the page suggests: its last path component,
// without control or text-direction characters, leading dots or surrounding spaces, short enough
// for any file system with room for a copy number; kFallbackName when nothing usable is left.
inline constexpr const char* kFallbackName = "brisolt-telechargement";
std::string safeFileName(const std::string& suggested);
// The n-th name tried for a file (n from 1): the name itself, then " (n)" before its extension.
std::string numberedName(const std::string& name, int n);

// The zoom menu's items: one step larger, one step smaller, back to the page's own size.
enum class ZoomStep { In, Out, Actual };
// The zoom levels the steps go through, smallest first; 1 is the page's own size.
inline constexpr double kZoomLevels[] = {0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
// The zoom after `step` from `current`: the next level above or below it (from a zoom between
// two levels, the nearer one on that side), and no further than the first and last level; a
// zoom already beyond them stays where it is.
double nextZoom(double current, ZoomStep step);

}  // namespace brisolt::shell
