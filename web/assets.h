// What the gateway serves: a fixed table of URL paths, each read into
// memory once at the start. No part of a request names a file.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "web/gateway.h"

namespace torvel::web {

struct Asset {
    const char* content_type;
    std::string body;
};

using Assets = std::map<std::string, Asset, std::less<>>;

// The paths whose files could be read; a missing one is told on stderr and
// left out (it then answers 404).
Assets load_assets(const WebSettings& settings);

// The CommonJS modules under `lib_dir` in one script that sets
// window.Terminal from public/Terminal; empty when there are no modules.
std::string bundle_xterm(const std::string& lib_dir);

}  // namespace torvel::web
