#pragma once

#include <memory>
#include <string>

#include "internal/gitea/gitea.hpp"
#include "internal/net/http.hpp"

namespace vesk {

// The request handler: stamps "Server: vesk" and routes by host to the pages of a user.
net::Handler Handler(std::string pagesDomain, std::string giteaUrl,
                     std::shared_ptr<const gitea::Client> giteaClient);

}  // namespace vesk
