// Models on the local Ollama server: whether one is installed, and pulling
// one in with the `ollama` program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::ollama {

inline constexpr std::string_view kDefaultBaseURL = "http://localhost:11434";
// The local server's address: TARNVIK_OLLAMA_URL when set, else kDefaultBaseURL.
std::string BaseURL();

// The tags check is a quick local question; a server that accepts the
// connection but never answers must not hold the caller.
inline constexpr std::chrono::seconds kTagsTimeout{10};

// The server's list of installed models (GET /api/tags), as the catalog
// update and the installation check read it.
struct ModelDetails {
  std::string Family, ParameterSize, Format;
};
struct InstalledModel {
  std::string Name;  // with its tag, "llama3:8b"
  std::string Model;
  int64_t Size = 0;  // bytes
  std::string Digest;
  ModelDetails Details;
};
struct InstalledModelsResponse {
  std::vector<InstalledModel> Models;
  // The reply held a "models" list, empty or not. null, and an object
  // without one (an {"error": ...} answer), decode to no models with this
  // false, so a caller can tell "none installed" from "no list".
  bool listed = false;
};

// The reply body decoded; a value of the wrong type is an error naming its
// field ("models.size").
Result<InstalledModelsResponse> DecodeTags(std::string_view body);

// The server's answer to one GET of /api/tags under kTagsTimeout; a
// transport failure is the client's error as it is, so a caller can tell a
// server that does not answer from one that answers with another status.
struct TagsAnswer {
  int status = 0;
  std::string body;
};
Result<TagsAnswer> GetTags(std::string_view base_url);

// True when the server lists the name itself or the name followed by ":"
// and a tag. An unreachable server is "ollama not running or not
// accessible: ..."; another status "ollama API returned status N".
Result<bool> IsInstalled(std::string_view name);
Result<bool> IsInstalledAt(std::string_view base_url, std::string_view name);

// Receives the pull's output in pieces as it comes, not aligned to lines.
using ProgressFunc = std::function<void(std::string_view piece)>;

// Runs `ollama pull <name>` with this process's own standard output and
// error, so the user sees the pull as it goes, and waits for it.
Result<void> PullAttached(std::string_view name);

// Runs `ollama pull <name>`; the pull's standard error is discarded. No
// callback is made after Install returns.
Result<void> Install(std::string_view name, const ProgressFunc& progress = {});

}  // namespace tarnvik::ollama
