// The checks a configuration answer passes beyond parsing: it changes no
// setting but the one it was asked to, to the value asked, and carries
// comments only where the file's format has them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/tools/answercheck.hpp"

namespace tarnvik::tools {

// How a configuration file is read for these checks. YAML, JSON and TOML
// by their libraries, .env and INI by lines, each into its setting paths
// ("server.port", "hosts[1]", "section.key"): a key names the setting in
// whose path its parts first stand in a row, case aside ("server.port" names
// "server.port" and "app.server.port", "port" names both "server.port" and
// "database.port"). Every other kind, and a text that does not read as its
// kind, is read by lines: a line holds the key when it holds the key's last
// part as a word ("http.port" is held by "http: [port: 4000]").

// Whether the file's current content holds key at all, so that a file
// without it is neither sent to the model nor changed. A key that names
// several settings of one file is no key to change: "port matches
// server.port and database.port in config.yaml: give the whole key".
Result<bool> holdsKey(std::string_view shown, FileKind kind, std::string_view content, std::string_view key);

// Whether after, a rewrite of the configuration file before, changes only
// the setting key names, to value. Read by settings: every other setting
// keeps its values and their kinds (false and "false", 3 and "3" differ;
// comments, order and quoting that keeps the kind are no settings) as
// often as it stood, so a second entry that a reader taking the last one
// would obey is a change: "answer changes more than server.port in
// config.yaml: server.host"; the key holds value, as one value ("answer
// sets server.port to 9999 in config.yaml, not 8081"), no more often than
// it stood. Read by lines: every line that does not hold the key stays in
// its place byte for byte, and one that does stays or takes value in place
// of one stretch of it: "answer changes more than http.port in
// config/dev.exs: line 3".
Result<void> checkChangesOnlyKey(std::string_view shown, FileKind kind, std::string_view before, std::string_view after,
                                 std::string_view key, std::string_view value);

// Whether a JSON answer may carry // and /* */ comments: only a file whose
// format has them (tsconfig*.json, jsconfig.json, *.jsonc, the .json files of
// .vscode/ and .devcontainer/) or whose current text (before, when there is
// one) already has them. Elsewhere (package.json, config.json) the tools
// that read the file stop at the first comment: "answer is not valid JSON:
// package.json takes no comments".
Result<void> checkJSONComments(std::string_view shown, const std::string* before, std::string_view after);

}  // namespace tarnvik::tools
