// The two sources without a model-list service, read from their public web
// pages in a headless browser: the Ollama library and the Groq prices.

#include <cstdlib>

#include <re2/re2.h>

#include "internal/catalog/devtools.hpp"
#include "internal/catalog/update.hpp"
#include "internal/catalog/update_internal.hpp"

namespace tarnvik::catalog {
namespace {

using base::json;

// The Groq pricing page gets three times the library page's budget; each deadline limits the whole
// browser run through the context handed to the runner.
constexpr std::chrono::seconds kOllamaPageDeadline{30};
constexpr std::chrono::seconds kGroqPageDeadline{90};

// Runs the script through Settings::run_page when one is set, else through RunPageScript, under a
// fresh context that expires after deadline; wait is passed through unchanged and a runner failure
// comes back as the error.
Result<json> runPage(const Settings& s, const std::string& url, std::chrono::seconds deadline,
                     std::chrono::milliseconds wait, const char* script) {
  Context ctx = Context::Background().WithTimeout(deadline);
  if (s.run_page) return s.run_page(ctx, url, wait, script);
  return RunPageScript(ctx, url, wait, script);
}

// Gives an empty string when the key is missing or holds a non-string, so a card without a name or
// description reads as an empty field rather than a failure.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts only a string that strtod consumes whole: "0.05" gives 0.05, while "0.05x" gives 0.
double decimalOr0(const std::string& s) {
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() ? d : 0;
}

}  // namespace

// Yields one {id, name, description} per anchor whose href starts with /library/. The id is the
// href with that prefix removed, so the bare /library/ link gives an empty id and is dropped. The
// name falls back to the id when the anchor has no h2, and the description to empty when it has no
// p.
const char* const kOllamaLibraryScript = R"JS((() => {
  const out = [];
  for (const a of document.querySelectorAll('a[href^="/library/"]')) {
    const id = (a.getAttribute('href') || '').replace('/library/', '');
    const h2 = a.querySelector('h2');
    const p = a.querySelector('p');
    const name = h2 ? h2.innerText.trim() : id;
    const description = p ? p.innerText.trim() : '';
    if (id) out.push({id: id, name: name, description: description});
  }
  return out;
})())JS";

// Keeps only "Try Now" links that carry a model query parameter and takes the element four parents
// up as the card. When the card text contains the id, it keeps the ten lines above the first "Try
// Now" line plus that line for the price patterns. Otherwise it keeps the first 500 characters.
const char* const kGroqPricingScript = R"JS((() => {
  const out = [];
  for (const a of document.querySelectorAll('a')) {
    if ((a.innerText || '').trim() !== 'Try Now') continue;
    if (!String(a.href || '').includes('?model=')) continue;
    let id = '';
    try { id = new URL(a.href).searchParams.get('model') || ''; } catch (e) {}
    let c = a;
    for (let i = 0; i < 4 && c.parentElement; i++) c = c.parentElement;
    const text = c.innerText || '';
    const lines = text.split('\n');
    let anchor = -1;
    if (id && text.includes(id)) anchor = lines.findIndex(l => l.trim() === 'Try Now');
    const t = anchor < 0 ? text.slice(0, 500) : lines.slice(Math.max(0, anchor - 10), anchor + 1).join('\n');
    if (id && t) out.push({id: id, text: t});
  }
  return out;
})())JS";

// Keeps the page's order and skips entries without a non-empty string id; the page gives no
// context size, so every model gets 8192.
std::vector<ModelAPI> ollamaLibraryModels(const json& objects) {
  std::vector<ModelAPI> out;
  if (!objects.is_array()) return out;
  for (const json& o : objects) {
    if (!o.is_object()) continue;
    auto id = o.find("id");
    if (id == o.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    ModelAPI m;
    m.ID = id->get<std::string>();
    m.Name = textOf(o, "name");
    m.Description = textOf(o, "description");
    m.ContextWindow = 8192;
    out.push_back(std::move(m));
  }
  return out;
}

// A model is priced only when both patterns match its text, so a card with just an input price is
// dropped. Each pattern takes the first dollar amount after its label: "Input Token Price (Per
// Million Tokens) $0.05" gives 0.05. A repeated id keeps the last card's prices.
std::map<std::string, Pricing> groqPrices(const json& objects) {
  static const RE2 kInput(R"(Input Token Price[^$]*\$(\d+(?:\.\d+)?))");
  static const RE2 kOutput(R"(Output Token Price[^$]*\$(\d+(?:\.\d+)?))");
  std::map<std::string, Pricing> out;
  if (!objects.is_array()) return out;
  for (const json& o : objects) {
    if (!o.is_object()) continue;
    auto id = o.find("id");
    if (id == o.end() || !id->is_string()) continue;
    const std::string text = textOf(o, "text");
    std::string in, outp;
    if (!RE2::PartialMatch(text, kInput, &in) || !RE2::PartialMatch(text, kOutput, &outp)) continue;
    out[id->get<std::string>()] = Pricing{decimalOr0(in), decimalOr0(outp)};
  }
  return out;
}

// Reads the search page under the library base URL. A runner failure is passed up, while a page
// without cards gives an empty list.
Result<std::vector<ModelAPI>> scrapeOllamaAvailableModels(const Settings& s) {
  auto objects =
      runPage(s, s.ollama_library + "/search", kOllamaPageDeadline, s.ollama_page_wait, kOllamaLibraryScript);
  if (!objects) return Fail(objects.error());
  return ollamaLibraryModels(*objects);
}

Result<std::map<std::string, Pricing>> scrapeGroqPricing(const Settings& s) {
  auto objects = runPage(s, s.groq_pricing + "/pricing/", kGroqPageDeadline, s.groq_page_wait, kGroqPricingScript);
  if (!objects) return Fail(objects.error());
  return groqPrices(*objects);
}

}  // namespace tarnvik::catalog
