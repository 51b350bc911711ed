#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/dns/dns.hpp"
#include "internal/gitea/gitea.hpp"
#include "internal/net/http.hpp"
#include "internal/pages/pages.hpp"
#include "internal/repo/repo.hpp"

namespace vesk {

// The long-lived collaborators of the handler, built once by the server's start-up. The handler
// holds them by reference: they must stay while the event loops run the handler's coroutines.
struct Collaborators {
    std::shared_ptr<const gitea::Client> giteaClient;
    dns::Resolver& dns;
    repo::Resolver& repos;
    pages::Pages& pages;
};

// The request handler: stamps "Server: vesk" and routes by host to the pages of a user. The
// values are fixed for the handler's life; it keeps nothing per request.
net::Handler Handler(std::string pagesDomain, std::string giteaUrl, Collaborators collaborators);

// Inside the entry point; declared here for its tests.

// The user a site domain names: its text before the first ".", or the whole domain.
std::string_view userNameOfDomain(std::string_view domain);
// The request path with one leading "/" removed, if it has one.
std::string_view withoutLeadingSlash(std::string_view path);

}  // namespace vesk
