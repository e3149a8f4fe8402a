// Test doubles shared by this package's tests: a provider that answers from
// a script and records every request, and a temporary project directory.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::agents::testutil {

// Each Chat call records the request before taking the front reply. A call past the end of the
// script still appears in requests and gets a failure.
class ScriptedProvider : public llm::Provider {
 public:
  std::deque<Result<llm::ChatResponse>> replies;
  std::vector<llm::ChatRequest> requests;

  Result<llm::ChatResponse> Chat(Context&, const llm::ChatRequest& req) override {
    requests.push_back(req);
    if (replies.empty()) return Failf("no scripted reply left");
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

inline llm::ChatToolCall Call(std::string id, std::string name, const nlohmann::json& args) {
  // Arguments are kept as compact JSON text from dump(), not as a parsed object.
  return {std::move(id), std::move(name), args.dump()};
}

// A reply holding text and no tool calls.
inline Result<llm::ChatResponse> Text(std::string text) { return llm::ChatResponse{std::move(text), {}}; }

// A reply holding tool calls, with optional text beside them.
inline Result<llm::ChatResponse> Calls(std::vector<llm::ChatToolCall> calls, std::string text = "") {
  return llm::ChatResponse{std::move(text), std::move(calls)};
}

inline llm::ChatMessage User(std::string content) {
  llm::ChatMessage m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

inline llm::ChatMessage Assistant(std::string content) {
  llm::ChatMessage m;
  m.Role = "assistant";
  m.Content = std::move(content);
  return m;
}

// Expects each definition to hold function.name as a string; get throws when it is another JSON
// type.
inline std::vector<std::string> ToolNames(const std::vector<nlohmann::json>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["function"]["name"].get<std::string>());
  return names;
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp fills in the XXXXXX in place, so the template must sit in a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "agents-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Removes the whole tree and ignores any error, so cleanup never throws.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Creates missing parent folders first and ignores the write's result; the full path is returned
  // for use in assertions.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::string full = files::Join(path, rel);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    (void)files::WriteFileAtomic(full, content, files::kFileMode);
    return full;
  }
  std::string Read(const std::string& rel) const {
    auto r = files::ReadFile(files::Join(path, rel));
    // Any read failure gives "<missing>", so tests can compare text without unwrapping a result.
    return r ? *r : std::string("<missing>");
  }
  bool Has(const std::string& rel) const { return files::Exists(files::Join(path, rel)); }
};

// Collects progress lines.
struct Lines {
  std::vector<std::string> lines;
  // The callback holds this, so the Lines object must outlive every call to it.
  std::function<void(std::string_view)> Callback() {
    return [this](std::string_view s) { lines.emplace_back(s); };
  }
};

}  // namespace tarnvik::agents::testutil
