#include "cmd/vesk/handler.hpp"

#include <utility>

#include "internal/log/log.hpp"

namespace vesk {

namespace {

namespace asio = boost::asio;

struct Settings {
    std::string pagesDomain;
    std::string giteaUrl;
    Collaborators with;
};

void replyEmpty(net::Response& response, unsigned status) {
    response.status = status;
    response.body = nullptr;
}

// `cname` is empty for a host of the pages domain, else the canonical name of the alias. The
// views are of the request and of handleRequest's frame, which awaits this coroutine to its end
// and holds `settings`; each text is copied only where a callee keeps its own.
asio::awaitable<void> handleSubdomain(std::string_view domain, std::string cname,
                                      std::string_view path, const Settings& settings,
                                      net::Response& response) {
    std::string username(userNameOfDomain(domain));

    Result<repo::PageCacheEntry> resolved = co_await settings.with.repos.RepoFromPath(
        username, std::string(domain), std::move(cname), std::string(withoutLeadingSlash(path)),
        *settings.with.giteaClient);
    if (!resolved) {
        log::Error("Failed to get repo: {}", resolved.error().message);
        replyEmpty(response, 404);
        co_return;
    }
    co_await settings.with.pages.ServeFile(std::move(username), resolved->Repository->name,
                                           std::move(resolved->Path), settings.giteaUrl, response);
}

asio::awaitable<void> handleRequest(std::shared_ptr<const Settings> settings,
                                    const net::Request& request, net::Response& response) {
    response.SetHeader("Server", "vesk");

    // Plain byte-wise suffix tests: no label boundaries, no case folding.
    if (request.host.ends_with(settings->pagesDomain)) {
        log::Debug("Domain can be directly handled");
        co_await handleSubdomain(request.host, "", request.path, *settings, response);
        co_return;
    }

    Result<std::string> canonical = co_await settings->with.dns.LookupCNAME(request.host);
    if (!canonical) {
        log::Warning("CNAME request failed, we don't handle {}", request.host);
        replyEmpty(response, 400);
        co_return;
    }
    log::Debug("Got CNAME {}", *canonical);

    if (canonical->ends_with(settings->pagesDomain)) {
        log::Debug("{} is alias of {} and can be handled after a CNAME query", request.host,
                   *canonical);
        co_await handleSubdomain(*canonical, *canonical, request.path, *settings, response);
        co_return;
    }

    log::Error("Not handling {}", request.host);
    replyEmpty(response, 404);
}

}  // namespace

std::string_view userNameOfDomain(std::string_view domain) {
    return domain.substr(0, domain.find('.'));
}

std::string_view withoutLeadingSlash(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

net::Handler Handler(std::string pagesDomain, std::string giteaUrl, Collaborators collaborators) {
    auto settings = std::make_shared<const Settings>(
        Settings{std::move(pagesDomain), std::move(giteaUrl), std::move(collaborators)});
    // The coroutine holds its own reference, so it never depends on this function object.
    return [settings](const net::Request& request, net::Response& response) {
        return handleRequest(settings, request, response);
    };
}

}  // namespace vesk
