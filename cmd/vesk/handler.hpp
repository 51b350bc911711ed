#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/gitea/gitea.hpp"
#include "internal/net/http.hpp"

namespace vesk {

// The request handler: stamps "Server: vesk" and routes by host to the pages of a user. The
// three values are fixed for the handler's life; it keeps nothing per request.
net::Handler Handler(std::string pagesDomain, std::string giteaUrl,
                     std::shared_ptr<const gitea::Client> giteaClient);

// Inside the entry point; declared here for its tests.

// The user a site domain names: its text before the first ".", or the whole domain.
std::string_view userNameOfDomain(std::string_view domain);
// The request path with one leading "/" removed, if it has one.
std::string_view withoutLeadingSlash(std::string_view path);

}  // namespace vesk
