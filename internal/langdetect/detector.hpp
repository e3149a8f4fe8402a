// The language breakdown of a tree: the byte share of every language the
// classifier names, the primary language and a project context label.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/langdetect/predictor.hpp"

namespace tarnvik::langdetect {

struct LanguageBreakdown {
  std::map<std::string, double> Languages{};  // display name -> share of the counted bytes
  std::string Primary = "unknown";
  std::string Context = "unknown";
};

struct langPct {
  std::string lang;
  double pct = 0;
};

struct Detector {
  std::string root;
  std::optional<ContextPredictor> predictor{};  // absent: the fixed context rules decide

  // Fails only with "failed to get absolute path: ..." or "failed to walk
  // directory: ..."; files it cannot read are passed over.
  Result<LanguageBreakdown> Detect() const;
};

// A detector over root with the built-in predictor (absent only when the
// forest cannot be decoded).
Detector NewDetector(std::string_view root);

// The context label by the fixed rules, for detectors without a predictor.
std::string contextByRules(const std::map<std::string, double>& shares, double primaryShare);

// "Language Breakdown:" with one bar line per language, largest first, and
// the project context; "No languages detected" for an empty breakdown.
std::string FormatBreakdown(const LanguageBreakdown& b);

}  // namespace tarnvik::langdetect
