// The catalog update: each provider's model list, one request apiece, then
// tagging and writing the file.

#include "internal/catalog/update.hpp"

#include <cstdlib>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/update_internal.hpp"
#include "internal/diag/diag.hpp"
#include "internal/files/files.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/ollama/ollama.hpp"

namespace tarnvik::catalog {
namespace {

using base::json;

// Fetches each model source's list, turns the answers into ModelAPI records, and writes the tagged
// catalog while holding the file's lock. FetchAndSave asks the local Ollama server and the Ollama
// library page, then OpenRouter, then each keyed provider that has a non-empty key. It records
// every failure in a Refresh and counts the sources that answered. The answers go through
// categorizeAndTagModels, and catalogText turns the lists into file text, carrying the previous
// file's models over for the lists that a failed source feeds. files::Update runs that step under
// the lock, so the read of the old file and the write see the same file.
std::string envOr(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  return v && *v ? std::string(v) : std::string(fallback);
}

// A decimal number as Go's ParseFloat takes it: the whole text, no blanks.
std::optional<double> parseDecimal(const std::string& s) {
  // strtod would skip leading whitespace, so a leading blank is refused here. A trailing blank
  // fails the end check below, so both " 1" and "1 " give nullopt.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The parse must use every character: "1.5x" stops at 'x' and is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Scales a per-token price to a price per million tokens. For example, "0.0000025" gives 2.5. Text
// that does not parse, and a value that is neither text nor a number (true, an array), count as 0
// instead of failing the decode.
double perMillion(const json& v) {
  if (v.is_string()) {
    auto d = parseDecimal(v.get<std::string>());
    return d ? *d * 1000000 : 0;
  }
  if (v.is_number()) return v.get<double>() * 1000000;
  return 0;
}

// A null pricing leaves out as it was. A missing "prompt" or "completion" key leaves that field
// untouched too, so a fresh record keeps its default 0.
Result<void> decodePricing(const json& v, Pricing& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(base::FieldTypeError("data.pricing", "object", v));
  if (auto it = v.find("prompt"); it != v.end()) out.Prompt = perMillion(*it);
  if (auto it = v.find("completion"); it != v.end()) out.Completion = perMillion(*it);
  return Ok();
}

// A null entry in the list decodes to an empty record instead of an error. A field of the wrong
// type fails the record, and with it the whole answer, naming the field by its dotted path.
Result<ModelAPI> decodeModelAPI(const json& m) {
  ModelAPI out;
  if (m.is_null()) return out;
  if (!m.is_object()) return Fail(base::FieldTypeError("data", "object", m));
  // Every ReadField in the braced list runs before the loop looks at any result. So all listed
  // fields are read, and the failure reported is the first one in list order.
  for (auto r : {base::ReadField(m, "id", "data.id", out.ID), base::ReadField(m, "name", "data.name", out.Name),
                 base::ReadField(m, "context_window", "data.context_window", out.ContextWindow),
                 base::ReadField(m, "description", "data.description", out.Description),
                 base::ReadField(m, "supports_tools", "data.supports_tools", out.SupportsTools)})
    if (!r) return Fail(r.error());
  if (auto it = m.find("pricing"); it != m.end())
    if (auto r = decodePricing(*it, out.Pricing); !r) return Fail(r.error());
  // top_provider is skipped only when it is absent or null. Any other non-object value is an
  // error.
  if (auto it = m.find("top_provider"); it != m.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(base::FieldTypeError("data.top_provider", "object", *it));
    for (auto r :
         {base::ReadField(*it, "context_length", "data.top_provider.context_length", out.TopProvider.ContextLength),
          base::ReadField(*it, "max_completion_tokens", "data.top_provider.max_completion_tokens",
                          out.TopProvider.MaxCompletionTokens),
          base::ReadField(*it, "is_moderated", "data.top_provider.is_moderated", out.TopProvider.IsModerated)})
      if (!r) return Fail(r.error());
  }
  // architecture is kept as its JSON text, whatever its JSON type, and is not decoded further.
  if (auto it = m.find("architecture"); it != m.end()) out.Architecture = it->dump();
  // PerplexityRate stays empty when the key is missing or null. Only a number fills it.
  if (auto it = m.find("perplexity_rate"); it != m.end() && !it->is_null()) {
    if (!it->is_number()) return Fail(base::FieldTypeError("data.perplexity_rate", "number", *it));
    out.PerplexityRate = it->get<double>();
  }
  return out;
}

// One GET of a model list under the list deadline. The client follows
// redirects only within the request's origin and refuses any other, so a
// key never reaches another host.
Result<httpclient::Response> getList(const std::string& url, const httpclient::Headers& headers,
                                     std::chrono::milliseconds timeout = kListTimeout) {
  httpclient::Request req;
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  // A background context is used, so only req.timeout (kListTimeout by default) bounds how long
  // one list may take.
  return httpclient::Do(Context::Background(), req);
}

// What an answer without a model list said: the service's own error
// message when it gave one, else the kind of value it was.
std::string replyGist(std::string_view body) {
  // For example, {"error":{"message":"rate limited"}} gives "rate limited", a top-level null gives
  // "null", and any other non-object gives its JSON type name.
  auto parsed = base::ParseJSON(body);
  if (!parsed) return "not JSON";
  if (parsed->is_object()) {
    if (auto e = parsed->find("error"); e != parsed->end()) {
      if (e->is_string()) return e->get<std::string>();
      if (e->is_object())
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
    }
    return "an object without a model list";
  }
  return parsed->is_null() ? "null" : std::string(parsed->type_name());
}

// The models of a list answered with status 200. An answer that holds no
// list ("null", {"error": ...}) or an empty one is an error: taking it for
// the list would empty every catalog list the source feeds.
Result<std::vector<ModelAPI>> requireModels(std::string_view body, APIResponse decoded) {
  // A non-empty decoded list is taken as it is. Otherwise the body is parsed again, only to tell
  // an empty "data" array apart from an answer that has no list at all.
  if (!decoded.Data.empty()) return std::move(decoded.Data);
  auto parsed = base::ParseJSON(body);
  if (parsed && parsed->is_object())
    if (auto data = parsed->find("data"); data != parsed->end() && data->is_array())
      return Failf("the reply's model list is empty");
  return Failf("the reply holds no model list: %s", replyGist(body));
}

// This is the shared path of the keyed providers. status_text is a format with one %d that is
// filled with the HTTP status, so a 401 from Groq becomes "groq API status: 401".
Result<std::vector<ModelAPI>> keyedList(const std::string& url, const httpclient::Headers& headers,
                                        std::string_view status_text) {
  auto resp = getList(url, headers);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Sprintf(status_text, resp->status));
  auto decoded = decodeAPIResponse(resp->body);
  if (!decoded) return Fail(decoded.error());
  return requireModels(resp->body, std::move(*decoded));
}

}  // namespace

// A body that is not JSON fails. "null" keeps the current prices, and decodePricing handles the
// rest.
Result<void> Pricing::UnmarshalJSON(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  return decodePricing(*parsed, *this);
}

// A null body, or an object with no "data" or a null "data", decodes to an empty list without
// error; requireModels decides later whether that counts as a failure. Any entry that fails to
// decode fails the whole answer.
Result<APIResponse> decodeAPIResponse(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  APIResponse out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(base::TypeError("object", *parsed));
  auto data = parsed->find("data");
  if (data == parsed->end() || data->is_null()) return out;
  if (!data->is_array()) return Fail(base::FieldTypeError("data", "list", *data));
  for (const json& m : *data) {
    auto model = decodeModelAPI(m);
    if (!model) return Fail(model.error());
    out.Data.push_back(std::move(*model));
  }
  return out;
}

// Each address comes from its environment variable when that variable is set and non-empty, else
// from the public default. The page waits and run_page keep the defaults of Settings.
Settings DefaultSettings() {
  Settings s;
  s.ollama = ollama::BaseURL();
  s.openrouter = envOr("TARNVIK_OPENROUTER_URL", "https://openrouter.ai");
  s.groq = envOr("TARNVIK_GROQ_URL", "https://api.groq.com");
  s.openai = envOr("TARNVIK_OPENAI_URL", "https://api.openai.com");
  s.anthropic = envOr("TARNVIK_ANTHROPIC_URL", "https://api.anthropic.com");
  s.cohere = envOr("TARNVIK_COHERE_URL", "https://api.cohere.ai");
  s.ollama_library = envOr("TARNVIK_OLLAMA_LIBRARY_URL", "https://ollama.com");
  s.groq_pricing = envOr("TARNVIK_GROQ_PRICING_URL", "https://groq.com");
  return s;
}

Result<std::vector<ModelAPI>> fetchOllamaInstalledModels(const Settings& s) {
  auto resp = ollama::GetTags(s.ollama);
  if (!resp) return Failf("ollama not available: %w", resp.error());
  if (resp->status != 200) return Failf("ollama status code: %d", resp->status);
  auto decoded = ollama::DecodeTags(resp->body);
  if (!decoded) return Failf("failed to parse ollama JSON: %w", decoded.error());
  // An empty list is a server with nothing installed; no list at all is an
  // answer that says nothing of what is installed.
  if (!decoded->listed) return Failf("the reply holds no model list: %s", replyGist(resp->body));
  std::vector<ModelAPI> out;
  for (const OllamaModel& m : decoded->Models) {
    ModelAPI api;
    // The tag name becomes the id and the tag's model field becomes the name. The tags answer
    // carries no context size, so every installed model gets a fixed 8192.
    api.ID = m.Name;
    api.Name = m.Model;
    api.ContextWindow = 8192;
    api.Description = Sprintf("Local Ollama model - %s", m.Details.ParameterSize);
    out.push_back(std::move(api));
  }
  return out;
}

Result<std::vector<ModelAPI>> fetchOpenRouterModels(const Settings& s) {
  // OpenRouter's list is asked without any key header.
  auto resp = getList(s.openrouter + "/api/v1/models", {});
  if (!resp) return Failf("falha na requisição HTTP: %w", resp.error());
  if (resp->status != 200) return Failf("status code inesperado: %d", resp->status);
  auto decoded = decodeAPIResponse(resp->body);
  if (!decoded) return Failf("falha ao decodificar JSON: %w", decoded.error());
  return requireModels(resp->body, std::move(*decoded));
}

Result<std::vector<ModelAPI>> fetchGroqModels(const Settings& s, const std::string& key) {
  auto models = keyedList(s.groq + "/openai/v1/models", {{"Authorization", "Bearer " + key}}, "groq API status: %d");
  if (!models) return models;
  // The model list alone decides success. When the pricing page fails, this is only logged, and
  // the list comes back with names and prices as the list gave them.
  auto prices = scrapeGroqPricing(s);
  if (!prices) {
    diag::Debugf("CATALOG", "groq pricing page: %v", prices.error());
    return models;
  }
  for (ModelAPI& m : *models) {
    // Names are filled from ids only on this path, once prices were read. A model with no price on
    // the page keeps its zero Pricing.
    if (m.Name.empty()) m.Name = m.ID;
    if (auto it = prices->find(m.ID); it != prices->end()) m.Pricing = it->second;
  }
  return models;
}

Result<std::vector<ModelAPI>> fetchOpenAIModels(const Settings& s, const std::string& key) {
  return keyedList(s.openai + "/v1/models", {{"Authorization", "Bearer " + key}}, "openai status: %d");
}

Result<std::vector<ModelAPI>> fetchAnthropicModels(const Settings& s, const std::string& key) {
  // Anthropic takes its key in x-api-key along with a version header, not as a Bearer token.
  return keyedList(s.anthropic + "/v1/models", {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}},
                   "anthropic status: %d");
}

Result<std::vector<ModelAPI>> fetchCohereModels(const Settings& s, const std::string& key) {
  return keyedList(s.cohere + "/v1/models", {{"Authorization", "Bearer " + key}}, "cohere status: %d");
}

// Library models come first, in library order, marked Installed when an installed model has the
// same id. Installed models missing from the library follow. A repeated id keeps only its first
// entry. For example, installed {llama3:8b, qwen} and library {llama3, qwen, llama3} give llama3
// (not installed), qwen (installed), llama3:8b (installed).
std::vector<ModelAPI> mergeOllamaModels(const std::vector<ModelAPI>& installed, const std::vector<ModelAPI>& library) {
  std::set<std::string> installed_ids, seen;
  for (const ModelAPI& m : installed) installed_ids.insert(m.ID);
  std::vector<ModelAPI> out;
  for (const ModelAPI& m : library) {
    if (!seen.insert(m.ID).second) continue;
    out.push_back(m);
    out.back().Installed = installed_ids.contains(m.ID);
  }
  for (const ModelAPI& m : installed) {
    if (!seen.insert(m.ID).second) continue;
    out.push_back(m);
    out.back().Installed = true;
  }
  return out;
}

namespace {

// The catalog text to write: the new lists, and where sources failed, their
// lists from the catalog on disk (data) instead of empty ones.
Result<std::string> catalogText(const OutputJSON& lists, const std::vector<ModelSource>& sources,
                                const Refresh& refresh, const std::string& errors, const std::string& path,
                                Result<std::string> data) {
  std::string text;
  if (refresh.failed.empty()) {
    // With no failed source, the new lists alone make the file, and the previous text in data is
    // not looked at.
    text = EncodeOutputJSON(lists);
  } else {
    // The lists each source feeds (see categorizeAndTagModels).
    static const std::map<std::string, std::vector<std::string>> kFeeds = {
        {"ollama", {"ollama"}},    {"ollama library", {"ollama"}}, {"openrouter", {"openrouter", "openai", "deepseek"}},
        {"groq", {"groq"}},        {"openai", {"openai"}},         {"anthropic", {"openrouter"}},
        {"cohere", {"openrouter"}}};
    // keep collects the list names fed by every failed source. A failed source missing from kFeeds
    // adds nothing.
    std::set<std::string> keep;
    for (const SourceError& f : refresh.failed)
      if (auto it = kFeeds.find(f.source); it != kFeeds.end()) keep.insert(it->second.begin(), it->second.end());
    base::ordered_json previous;
    // data is the previous file's text as read under the lock. A missing file counts as having no
    // previous lists. Any other read error, or text that is not a JSON object, stops the write, so
    // such a file is never replaced as if it were empty.
    if (data) {
      auto parsed = base::ParseOrderedJSON(*data);
      if (!parsed || !parsed->is_object())
        return Failf("cannot keep the models of the sources that failed (%s): %s is not a catalog: %s", errors, path,
                     parsed ? "not a JSON object" : parsed.error().message());
      previous = std::move(*parsed);
    } else if (!data.error().Is(ErrorCode::kNotFound)) {
      return Failf("cannot keep the models of the sources that failed (%s): %w", errors, data.error());
    }
    text = EncodeOutputJSON(lists, previous, keep);
  }
  // The size is checked after the merge, so the kept models count toward the limit.
  if (text.size() > kCatalogFileLimit) {
    // A catalog that `model list` would refuse is worse than the old one.
    const ModelSource* largest = &sources.front();
    for (const ModelSource& src : sources)
      if (src.Models.size() > largest->Models.size()) largest = &src;
    return Failf(
        "failed to save JSON: the new catalog would be larger than %d MiB, the catalog was left as it was: "
        "%s sent %d models",
        kCatalogFileLimit >> 20, largest->Provider, static_cast<int64_t>(largest->Models.size()));
  }
  return text;
}

}  // namespace

Result<Refresh> FetchAndSave(const std::string& path, const std::map<std::string, std::string>& keys) {
  // Uses the addresses from the environment and the public defaults.
  return FetchAndSave(path, keys, DefaultSettings());
}

Result<Refresh> FetchAndSave(const std::string& path, const std::map<std::string, std::string>& keys,
                             const Settings& settings) {
  Refresh refresh;
  // answered counts the sources that gave a list. The installed Ollama list and the library page
  // count separately, and a keyed source without a key is neither asked nor counted.
  int answered = 0;
  // Each failure is logged and appended in the order the sources are asked, and refresh.failed
  // keeps that order.
  auto failed = [&](std::string source, const Error& e) {
    diag::Debugf("CATALOG", "%s: %v", source, e);
    refresh.failed.push_back({std::move(source), e});
  };
  std::vector<ModelSource> sources;

  std::vector<ModelAPI> installed, library;
  if (auto r = fetchOllamaInstalledModels(settings)) {
    installed = std::move(*r);
    ++answered;
  } else {
    failed("ollama", r.error());
  }
  if (auto r = scrapeOllamaAvailableModels(settings)) {
    library = std::move(*r);
    ++answered;
  } else {
    failed("ollama library", r.error());
  }
  // The two Ollama lists are merged even when one side failed. The ollama source is left out only
  // when the merge is empty.
  if (auto merged = mergeOllamaModels(installed, library); !merged.empty())
    sources.push_back({std::move(merged), "ollama"});

  if (auto r = fetchOpenRouterModels(settings)) {
    sources.push_back({std::move(*r), "openrouter"});
    ++answered;
  } else {
    failed("openrouter", r.error());
  }

  using Fetcher = Result<std::vector<ModelAPI>> (*)(const Settings&, const std::string&);
  // The keyed sources are asked in this order, one request each.
  const std::pair<const char*, Fetcher> keyed[] = {{"groq", fetchGroqModels},
                                                   {"openai", fetchOpenAIModels},
                                                   {"anthropic", fetchAnthropicModels},
                                                   {"cohere", fetchCohereModels}};
  for (const auto& [name, fetch] : keyed) {
    auto key = keys.find(name);
    // A missing or empty key skips the source without recording a failure. Keys under other names
    // are never looked up.
    if (key == keys.end() || key->second.empty()) continue;
    if (auto r = fetch(settings, key->second)) {
      sources.push_back({std::move(*r), name});
      ++answered;
    } else {
      failed(name, r.error());
    }
  }

  // Joins the failures as "source: message", separated by "; ". It is called at the moment of use,
  // so it reflects every failure recorded so far.
  auto errors = [&] {
    std::string text;
    for (const SourceError& f : refresh.failed)
      text += (text.empty() ? "" : "; ") + f.source + ": " + f.error.message();
    return text;
  };
  // With no answer at all there is nothing to refresh with: the catalog the
  // user has is better than five empty lists.
  if (answered == 0) return Failf("no model source answered, the catalog was left as it was: %s", errors());

  const OutputJSON lists = categorizeAndTagModels(sources);
  // The change's own failures are worded in full; the others are the hold's
  // or the write's.
  bool held = false;
  Error refused;
  auto change = [&](Result<std::string> data) -> Result<std::optional<std::string>> {
    held = true;
    auto text = catalogText(lists, sources, refresh, errors(), path, std::move(data));
    if (!text) refused = text.error();
    return text;
  };
  // catalogText's refusal comes first, as it is already worded in full. If change never ran, the
  // failure came from taking the lock, and not-found is worded as a failure to create the file. If
  // change did run, the failure came from the write and is worded by saveError.
  if (auto saved = files::Update(path, change, files::kFileMode); !saved) {
    if (refused) return Fail(refused);
    // The lock file is the first thing made beside the catalog.
    if (!held && saved.error().Is(ErrorCode::kNotFound))
      return Failf("failed to save JSON: error creating json file: %w", saved.error());
    if (!held) return Failf("failed to save JSON: %w", saved.error());
    return Failf("failed to save JSON: %w", saveError(saved.error()));
  }
  return refresh;
}

}  // namespace tarnvik::catalog
