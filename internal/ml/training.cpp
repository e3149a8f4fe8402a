/*
 * Decodes a JSON results text into a TrainingResults value. The text is parsed once, and each
 * known key is read through field, which keeps the default for an absent key or a null. The runs
 * list and the stats object are then filled member by member. A JSON type error thrown inside
 * field is caught at the end and returned as a failure, so one wrongly typed value fails the whole
 * decode.
 */
#include "internal/ml/training.hpp"

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"

namespace tarnvik::ml {
namespace {

using base::json;

// Missing keys and nulls read as the zero value; a value of the wrong type
// is a decoding failure.
template <typename T>
void field(const json& obj, const char* key, T& out) {
  // A value that is not an object, such as a run entry that is a bare number, leaves every field
  // at its default instead of failing.
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

Result<TrainingResults> DecodeTrainingResults(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  // A top-level null is let through and decodes to an all-default result. Any other non-object is
  // refused.
  if (!doc->is_object() && !doc->is_null()) return Failf("results are not a JSON object");
  TrainingResults r;
  try {
    field(*doc, "version", r.version);
    field(*doc, "started_at", r.started_at);
    // An absent or null "runs" gives an empty list. A present "runs" that is not an array fails.
    if (doc->is_object() && doc->contains("runs") && !(*doc)["runs"].is_null()) {
      const json& runs = (*doc)["runs"];
      if (!runs.is_array()) return Failf("runs is not a list");
      for (const json& j : runs) {
        TrainingRun run;
        field(j, "repo", run.repo);
        field(j, "issue", run.issue);
        field(j, "language", run.language);
        field(j, "result", run.result);
        field(j, "l1_syntax", run.l1_syntax);
        field(j, "l2_review", run.l2_review);
        field(j, "l3_tests", run.l3_tests);
        field(j, "l4_analysis", run.l4_analysis);
        field(j, "duration", run.duration);
        field(j, "files_changed", run.files_changed);
        r.runs.push_back(std::move(run));
      }
    }
    // Unlike runs, a "stats" that is null or not an object is not refused: field returns early on
    // it, so every counter stays zero.
    if (doc->is_object() && doc->contains("stats")) {
      const json& s = (*doc)["stats"];
      TrainingStats& st = r.stats;
      field(s, "total", st.total);
      field(s, "l1_syntax_pass", st.l1_syntax_pass);
      field(s, "l2_review_approved", st.l2_review_approved);
      field(s, "l3_tests_pass", st.l3_tests_pass);
      field(s, "l4_analysis_clean", st.l4_analysis_clean);
      field(s, "full_success", st.full_success);
      field(s, "skipped", st.skipped);
      field(s, "failed", st.failed);
    }
  } catch (const json::exception& e) {
    return Failf("%s", e.what());
  }
  return r;
}

}  // namespace tarnvik::ml
