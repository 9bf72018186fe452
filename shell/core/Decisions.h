#pragma once
// The shell's decisions, apart from any platform: URLs, the endpoint file, the state answer,
// the navigation policy, the account and pop-up rules and the confirm answer.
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

enum class Navigation { Allow, Cancel, OpenAccount };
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

}  // namespace brisolt::shell
