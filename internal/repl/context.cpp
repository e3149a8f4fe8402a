/*
 * Keeps the REPL's conversation and the file context. Each message is stored with an estimated
 * token count, and older messages are trimmed from the front by the token and message limits after
 * every add or load. UpdateFileContext takes a snapshot of small doc and source files in the
 * current directory, and GetFileContext renders it file by file. Save and load use a JSON array of
 * role, content, timestamp and token_count objects. A missing timestamp is written as the zero
 * time and read back as missing.
 */
#include "internal/repl/context.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/files/walk.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::repl {
namespace {

using base::json;
using base::ordered_json;

// This zero time stands for a message without a timestamp, both when writing and when reading.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Matched exactly against the text from the last dot, so case counts: "a.GO" and "Makefile" are
// not source files.
constexpr std::array<std::string_view, 17> kSourceExtensions = {".go",  ".py",   ".js",   ".ts",  ".rb", ".java",
                                                                ".php", ".rs",   ".c",    ".cpp", ".h",  ".hpp",
                                                                ".sh",  ".bash", ".html", ".css", ".md"};

// ordered_json keeps this key order in the saved file.
ordered_json messageJSON(const Message& m) {
  return ordered_json{{"role", m.Role},
                      {"content", m.Content},
                      {"timestamp", m.Timestamp ? base::FormatRFC3339Nano(*m.Timestamp) : std::string(kZeroTime)},
                      {"token_count", m.TokenCount}};
}

// Every kind not listed, numbers among them, is reported as "number".
std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

Error wrongType(const json& v, std::string_view want) {
  return Error(Sprintf("json: cannot unmarshal %s into a value of type %s", typeName(v), want));
}

// A text field: null and absence leave it empty.
Result<std::string> textField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(wrongType(*it, "string"));
  return it->get<std::string>();
}

// A null element decodes to an empty message, and a missing role or content gives an empty string.
// token_count must be an integer: 3.5 or "3" fails.
Result<Message> decodeMessage(const json& v) {
  Message m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Fail(wrongType(v, "message"));
  auto role = textField(v, "role");
  if (!role) return Fail(role.error());
  auto content = textField(v, "content");
  if (!content) return Fail(content.error());
  m.Role = std::move(*role);
  m.Content = std::move(*content);
  if (auto it = v.find("timestamp"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(wrongType(*it, "time"));
    const std::string text = it->get<std::string>();
    // The zero time leaves the timestamp unset; any other text must parse as RFC 3339.
    if (text != kZeroTime) {
      auto t = base::ParseRFC3339(text);
      if (!t) return Fail(t.error());
      m.Timestamp = *t;
    }
  }
  if (auto it = v.find("token_count"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      m.TokenCount = it->get<int64_t>();
    } else {
      return Fail(wrongType(*it, "int"));
    }
  }
  return m;
}

// A top-level null gives an empty list. An object fails with "cannot unmarshal object into a value
// of type []Message". One bad element fails the whole load.
Result<std::vector<Message>> decodeMessages(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::vector<Message>{};
  if (!parsed->is_array()) return Fail(wrongType(*parsed, "[]Message"));
  std::vector<Message> out;
  for (const json& item : *parsed) {
    auto m = decodeMessage(item);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

// This counts bytes with integer division: "hi" gives 0, and 9 bytes give 2.
int64_t estimateTokens(std::string_view text) { return static_cast<int64_t>(text.size() / 4); }

std::string displayRole(std::string_view role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  std::string out(role);
  // Other roles get their first byte upper-cased, so "system" becomes "System"; an empty role
  // stays empty.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool isSourceFile(std::string_view name) {
  // The last dot decides, so "x.tar.md" counts, and so does a bare ".go".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), ext) != kSourceExtensions.end();
}

ContextManager::ContextManager(int maxTokens, int maxMessages) : maxTokens_(maxTokens), maxMessages_(maxMessages) {}

ContextManager NewContextManager(int maxTokens, int maxMessages) { return ContextManager(maxTokens, maxMessages); }

void ContextManager::AddMessage(std::string role, std::string content, int64_t tokenCount) {
  messages_.push_back(Message{.Role = std::move(role),
                              .Content = std::move(content),
                              .Timestamp = std::chrono::system_clock::now(),
                              .TokenCount = tokenCount});
  enforceLimits();
}

// Two messages always stay, whatever their size: an answer larger than the
// limit is kept with the question before it.
// The cut is found in one pass and made with one erase: a loaded
// conversation may hold hundreds of thousands of messages.
void ContextManager::enforceLimits() {
  // Example with maxTokens 10, maxMessages 50 and tokens [6,6,6]: the total of 18 is over the
  // limit, so the first message is dropped; 12 is still over, but cut has reached n-2, so two
  // messages remain.
  const size_t n = messages_.size();
  if (n <= 2) return;
  int64_t total = getTotalTokens();
  size_t cut = 0;
  while (cut < n - 2 && total > maxTokens_) total -= messages_[cut++].TokenCount;
  // A message limit below 2, zero or negative included, still keeps two messages.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(maxMessages_, 2));
  // The message limit wins when it would cut more than the token limit did.
  if (n - cut > keep) cut = n - keep;
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(cut));
}

int64_t ContextManager::getTotalTokens() const {
  int64_t total = 0;
  for (const Message& m : messages_) total += m.TokenCount;
  return total;
}

std::string ContextManager::GetContext() const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) out += "\n";
    out += displayRole(messages_[i].Role) + ": " + messages_[i].Content;
  }
  return out;
}

std::vector<Message> ContextManager::GetRecentMessages(size_t n) const {
  // Asking for as many messages as exist, or more, returns a copy of all of them.
  if (n >= messages_.size()) return messages_;
  return std::vector<Message>(messages_.end() - static_cast<std::ptrdiff_t>(n), messages_.end());
}

Result<void> ContextManager::UpdateFileContext() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return Failf("failed to get current directory: %w", Error("getwd: " + ec.message()));
  currentDir_ = dir.string();
  // Cleared before the walk, so each call replaces the old snapshot rather than adding to it.
  fileContext_.clear();
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    const std::string name(e.name);
    const size_t size = static_cast<size_t>(e.size);
    const std::string lower = base::ToLower(name);
    // Checked case-insensitively by prefix. A file passes if either limit allows it, so
    // "README.md" can pass as a doc or as a source file.
    const bool docName = lower.starts_with("readme") || lower.starts_with("license");
    auto fits = [&](size_t n) {
      return (docName && n < kDocFileLimit) || (isSourceFile(name) && n < kSourceFileLimit);
    };
    if (!fits(size)) return true;
    // A link that leads out of the directory is not sent to the model.
    auto text = tools::readProjectFile(currentDir_, e.path);
    // A file that grew between the size check and the read is left out too.
    if (!text || !fits(text->size())) return true;
    fileContext_[name] = std::move(*text);
    return true;
  };
  files::WalkOptions options{.links = files::Links::kFiles, .maxDepth = 1};
  // Stat is requested for every entry, since the visitor decides by e.size.
  options.wantStat = [](std::string_view) { return true; };
  if (Error err = files::Walk(currentDir_, visit, options)) return Failf("failed to read directory: %w", err);
  return Ok();
}

std::string ContextManager::GetFileContext() const {
  std::string out;
  bool first = true;
  for (const auto& [name, text] : fileContext_) {
    if (!first) out += "\n";
    first = false;
    // A text longer than kFileContextCut is cut with base::UTF8Prefix and marked as truncated.
    const std::string shown = text.size() > kFileContextCut
                                  ? std::string(base::UTF8Prefix(text, kFileContextCut)) + "\n[...truncated...]"
                                  : text;
    // Each section ends in a newline, and sections are joined by one more, which leaves a blank
    // line between files.
    out += "### " + name + "\n" + shown + "\n";
  }
  return out;
}

std::string ContextManager::GetStatus() const {
  // Produces lines such as "Messages: 2/50, Tokens: 0/8000, Files in context: 0".
  return Sprintf("Messages: %d/%d, Tokens: %d/%d, Files in context: %d", static_cast<int64_t>(messages_.size()),
                 maxMessages_, getTotalTokens(), maxTokens_, static_cast<int64_t>(fileContext_.size()));
}

Result<void> ContextManager::SaveConversation(const std::string& path) const {
  ordered_json list = ordered_json::array();
  for (const Message& m : messages_) list.push_back(messageJSON(m));
  // Checked before anything is opened, so a message that cannot be encoded leaves no file behind.
  if (auto r = base::CheckEncodable(list); !r) return Failf("failed to marshal messages: %w", r.error());
  // Written beneath the directory it goes in, as every writer of the
  // project writes: never into a git directory, nor over a file git reads
  // as configuration or a hook runs.
  const std::filesystem::path where(path);
  // The path is split into its directory and final name; the write goes by that name through a
  // root opened on the directory.
  const std::string name = where.filename().string();
  auto root = files::Root::Open(where.parent_path().string());
  if (!root) return Failf("failed to write file: %w", root.error());
  if (auto r = (*root)->Write(name, base::MarshalIndentJSON(list, 2), files::kFileMode); !r)
    return Failf("failed to write file: %w", r.error());
  return Ok();
}

Result<void> ContextManager::LoadConversation(const std::string& path) {
  // Reading is bounded by kStateFileLimit.
  auto text = files::ReadRegularFile(path, files::kStateFileLimit);
  if (!text) return Failf("failed to read file: %w", text.error());
  auto loaded = decodeMessages(*text);
  if (!loaded) return Failf("failed to unmarshal messages: %w", loaded.error());
  // The history is replaced only after the whole file decodes, so a failed load leaves the old
  // messages in place.
  messages_ = std::move(*loaded);
  // A loaded file can exceed the limits and is trimmed the same way as added messages; the file
  // context is not touched.
  enforceLimits();
  return Ok();
}

}  // namespace tarnvik::repl
