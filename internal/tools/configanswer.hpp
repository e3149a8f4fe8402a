// The checks a configuration answer passes beyond parsing: it changes no
// setting but the one it was asked to, and carries comments only where the
// file's format has them.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/tools/answercheck.hpp"

namespace tarnvik::tools {

// Whether after, a rewrite of the configuration file before, keeps every
// setting of before as it was but the asked key: both are read as the kind
// (YAML, JSON, TOML by their libraries; .env and INI by lines) into their
// setting paths ("server.port", "hosts[1]", "[section].key"), and a path that
// changed its value, went missing or came new is refused unless the key's
// parts stand in it in a row ("server.port" covers "server.port" and
// "app.server.port"; case aside): "answer changes more than server.port in
// config.yaml: server.host". Comments, order and quoting are no settings. A
// before that does not parse as the kind, and every other kind, has nothing
// to compare.
Result<void> checkChangesOnlyKey(std::string_view shown, FileKind kind, std::string_view before, std::string_view after,
                                 std::string_view key);

// Whether a JSON answer may carry // and /* */ comments: only a file whose
// format has them (tsconfig*.json, jsconfig.json, *.jsonc, the .json files of
// .vscode/ and .devcontainer/) or whose current text (before, when there is
// one) already has them. Elsewhere (package.json, config.json) the tools
// that read the file stop at the first comment: "answer is not valid JSON:
// package.json takes no comments".
Result<void> checkJSONComments(std::string_view shown, const std::string* before, std::string_view after);

}  // namespace tarnvik::tools
